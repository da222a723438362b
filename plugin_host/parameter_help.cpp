/*
 * Builds the tooltip texts shown for camera settings and plug-in options. Both public functions
 * look their key up in a fixed table through FindRow and pick the column through InLanguage. A
 * camera lookup returns that text unchanged, while a plug-in tooltip starts from the known text or
 * a generic sentence and then gets lines made from the option's schema. The label sets supply the
 * fixed words and line breaks, so one code path serves both languages. There is no changing state;
 * the tables are only read.
 */
#include "parameter_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// The one value that selects Chinese; comparisons are made against it alone, so unknown values
// fall to English.
constexpr ParameterHelpLanguage kChinese = 1;

// The table length is a template parameter so that one function serves both tables. The scan is
// linear and the match exact, including case. With duplicate keys the first row wins and a later
// one is never shown. The pointer refers into the table itself and needs no freeing.
template <std::size_t N>
const ParameterHelpRow* FindRow(const std::array<ParameterHelpRow, N>& table,
                                std::string_view key) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const ParameterHelpRow& row) { return row.key == key; });
    return it == table.end() ? nullptr : &*it;
}

std::string_view InLanguage(const ParameterHelpRow& row, ParameterHelpLanguage language) {
    return language == kChinese ? row.chinese : row.english;
}

// Fixed notation with six decimals, independent of the locale, without
// trailing zeros or a trailing point; "?" for infinities and NaN.
std::string FormatNumber(double value) {
    // Infinities and NaN would otherwise be printed as words, which the trimming below is not
    // meant for.
    if (!std::isfinite(value)) return "?";
    // Six decimals guarantee a point in the text, and that point stops the loop below from eating
    // zeros of the whole part. 100 becomes "100.000000", then "100.", then "100"; 0.25 becomes
    // "0.250000", then "0.25".
    std::string text = fmt::format("{:.6f}", value);
    while (text.size() >= 2 && text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// Shows a JSON string default without its outer quotes: "medium" in quotes becomes medium, while
// 23 or true stays as it is. The length test keeps a lone quote character from counting as both
// the opening and the closing one. Escapes inside the string are left as the JSON text has them.
std::string DefaultText(const std::string& default_json) {
    const bool quoted =
        default_json.size() >= 2 && default_json.front() == '"' && default_json.back() == '"';
    return quoted ? default_json.substr(1, default_json.size() - 2) : default_json;
}

// An absent member and one of another type both give the empty text. The type test must come
// before get, which would throw on a number, so a value such as 5 counts as having no name.
std::string StringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entries' labels (or values where a label is empty), joined by ", ".
std::string ChoiceList(const std::string& values_json) {
    // The last argument turns parse exceptions off; malformed text yields a discarded value
    // instead, so a bad plug-in schema costs the choices line and not the whole tooltip.
    const nlohmann::json entries = nlohmann::json::parse(values_json, nullptr, false);
    if (entries.is_discarded() || !entries.is_array()) return {};
    std::string joined;
    for (const nlohmann::json& entry : entries) {
        // Odd entries are skipped one by one, and the rest of the list is still shown. Given an
        // entry labelled "Fast", one with only the value "slow", and the bare number 7, the result
        // is "Fast, slow".
        if (!entry.is_object()) continue;
        const std::string label = StringMember(entry, "label");
        const std::string name = label.empty() ? StringMember(entry, "value") : label;
        if (name.empty()) continue;
        // The separator depends on the text so far and not on the entry's position, so skipped
        // entries leave no stray comma.
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

// The fixed words around each value. The members share one type and are filled by position, so
// swapping two in an initializer compiles and shows the wrong label; both languages must keep this
// order.
struct HelpLabels {
    std::string_view key, default_value, range, to, step, choices, advanced, read_only;
};

// The line breaks are part of the labels: each line starts with its own break, so a line that is
// left out leaves no gap. The key label has two, which sets the details apart from the
// description. " to " has none because it sits inside the range line.
constexpr HelpLabels kEnglishLabels = {"\n\nKey: ",
                                       "\nDefault: ",
                                       "\nRange: ",
                                       " to ",
                                       "\nStep: ",
                                       "\nChoices: ",
                                       "\nType: advanced option",
                                       "\nState: read-only"};
constexpr HelpLabels kChineseLabels = {
    "\n\n参数键：", "\n默认值：", "\n范围：",         " 到 ",
    "\n步长：",     "\n可选值：", "\n类型：高级参数", "\n状态：只读"};

}  // namespace

// The view points at the table's string literals and not at the caller's key, so it stays valid
// for the whole run.
std::string_view GetCameraParameterHelp(std::string_view key, ParameterHelpLanguage language) {
    const ParameterHelpRow* row = FindRow(kCameraHelp, key);
    return row ? InLanguage(*row, language) : std::string_view();
}

// Joins the description with the schema lines in a fixed order. For the editor "exporter-options"
// and an integer option "crf" with default 23, range 0 to 51 and step 1, the known text is
// followed by a blank line, "Key: crf", "Default: 23", "Range: 0 to 51" and "Step: 1".
std::string BuildPluginParameterHelp(std::string_view editor_id, const PluginOption& option,
                                     ParameterHelpLanguage language) {
    const bool chinese = language == kChinese;
    const HelpLabels& labels = chinese ? kChineseLabels : kEnglishLabels;

    std::string help;
    // Must be put together exactly as the keys in kPluginHelp are written, with a single slash;
    // any difference silently leads to the generic sentence.
    const std::string lookup_key = std::string(editor_id) + "/" + option.key;
    if (const ParameterHelpRow* row = FindRow(kPluginHelp, lookup_key)) {
        help = InLanguage(*row, language);
    } else {
        // The label may be empty in the schema, and the key then stands in for it so that the
        // sentence still names the parameter.
        const std::string& caption = option.label.empty() ? option.key : option.label;
        help = chinese ? "这是由插件提供的“" + caption +
                             "”参数。其具体算法作用由插件实现决定，修改前请参考插件说明。"
                       : "This parameter (“" + caption +
                             "”) is provided by the plugin. Its exact algorithmic effect is "
                             "defined by that plugin; "
                             "consult the plugin documentation before changing it.";
    }

    // The raw key is shown even when a label exists, since it is the name that identifies the
    // option whatever its caption says.
    help.append(labels.key).append(option.key);
    help.append(labels.default_value).append(DefaultText(option.default_json));
    // Minimum, maximum and step are shown for the two numeric types only; for other types the
    // lines are left out and the fields not read.
    if (option.type == PLUGIN_OPTION_INT || option.type == PLUGIN_OPTION_NUMBER) {
        help.append(labels.range)
            .append(FormatNumber(option.min))
            .append(labels.to)
            .append(FormatNumber(option.max));
        help.append(labels.step).append(FormatNumber(option.step));
    }
    if (option.type == PLUGIN_OPTION_CHOICE && !option.values_json.empty()) {
        const std::string choices = ChoiceList(option.values_json);
        // Checked again after parsing, because a list that is present may still be malformed or
        // hold no usable name, and a label with nothing behind it would be shown.
        if (!choices.empty()) help.append(labels.choices).append(choices);
    }
    // The flags are separate bits, tested one at a time, so an option can carry both lines, one of
    // them or neither.
    if (option.flags & PLUGIN_OPTION_FLAG_ADVANCED) help.append(labels.advanced);
    if (option.flags & PLUGIN_OPTION_FLAG_READ_ONLY) help.append(labels.read_only);
    return help;
}
