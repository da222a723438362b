/*
 * Turns a plug-in's C option records into owned PluginOption values, checks them as a schema, and
 * parses, checks, completes and writes the JSON option text that goes with them. Option text
 * enters through ParsePluginOptionsJson and leaves through SerializePluginOptions, so the
 * top-level object rule and the compact form are each settled in one place. Schema defaults and
 * option values pass the same ValidateOptionValue. The checks report by a false result and a
 * message; the merge of defaults and the serialiser throw std::invalid_argument, which their
 * callers here turn into a result or a log line.
 */
#include "plugin_options.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <set>
#include <stdexcept>

namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "plugin options must be a top-level JSON object";

std::string TextOrEmpty(const char* text) {
    // Building a std::string from a null pointer is undefined, so a null field becomes the empty
    // string.
    return text ? text : "";
}

// Strict JSON: no comments, nothing but whitespace around the value, no throw.
json ParseStrict(const std::string& text) {
    // Bad text comes back as a discarded value, so test is_discarded() before use unless the text
    // has already been validated.
    return json::parse(text, nullptr, false);
}

// The result is false in every case, so a check can report and leave in one return statement; a
// null `error` drops the message.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

std::string OptionMessage(const PluginOption& option, const char* ending) {
    return "option '" + option.key + "' " + ending;
}

std::string EnumMessage(const PluginOption& option, const char* ending) {
    return "enum option '" + option.key + "' " + ending;
}

// The caller must have checked that `value` is a string. The whole list is examined before the
// lookup, so a malformed or repeated entry fails the option even when the value matches an earlier
// one.
bool ValidateChoice(const PluginOption& option, const json& value, std::string* error) {
    if (option.values_json.empty()) return Fail(error, EnumMessage(option, "has no values"));
    const json entries = ParseStrict(option.values_json);
    if (entries.is_discarded() || !entries.is_array() || entries.empty()) {
        return Fail(error, EnumMessage(option, "has invalid values JSON"));
    }
    std::set<std::string> seen;
    for (const json& entry : entries) {
        // The order matters: contains() guards operator[], which on a const object must not be
        // given a missing key.
        const bool well_formed = entry.is_object() && entry.contains("value") &&
                                 entry.contains("label") && entry["value"].is_string() &&
                                 entry["label"].is_string();
        if (!well_formed)
            return Fail(error, EnumMessage(option, "requires string value and label fields"));
        if (!seen.insert(entry["value"].get<std::string>()).second) {
            return Fail(error, EnumMessage(option, "has duplicate values"));
        }
    }
    if (seen.count(value.get<std::string>()) == 0)
        return Fail(error, EnumMessage(option, "default is not listed"));
    return true;
}

bool WithinBounds(const PluginOption& option, const json& value, std::string* error) {
    const double x = value.get<double>();
    // Both bounds are inclusive: with min 0 and max 10, the values 0 and 10 pass and 10.5 fails. A
    // NaN bound would make both comparisons false and let any number through, which is why
    // ValidateSchema demands finite bounds first.
    if (x < option.min || x > option.max)
        return Fail(error, OptionMessage(option, "is outside its numeric bounds"));
    return true;
}

// Whether one JSON value suits the option; leaves *error alone on success.
bool ValidateOptionValue(const PluginOption& option, const json& value, std::string* error) {
    const std::string incompatible = OptionMessage(option, "has an incompatible JSON value");
    switch (option.type) {
        case PLUGIN_OPTION_BOOL:
            return value.is_boolean() || Fail(error, incompatible);
        case PLUGIN_OPTION_INT:
            // The JSON spelling decides: 3 is an integer, while 3.0 parses as floating point and
            // is refused here, though PLUGIN_OPTION_NUMBER takes both.
            return value.is_number_integer() ? WithinBounds(option, value, error)
                                             : Fail(error, incompatible);
        case PLUGIN_OPTION_NUMBER:
            return value.is_number() ? WithinBounds(option, value, error)
                                     : Fail(error, incompatible);
        case PLUGIN_OPTION_TEXT:
        case PLUGIN_OPTION_TEXT_ALT:
            return value.is_string() || Fail(error, incompatible);
        case PLUGIN_OPTION_CHOICE:
            return value.is_string() ? ValidateChoice(option, value, error)
                                     : Fail(error, incompatible);
        default:
            return Fail(error, incompatible);
    }
}

bool ValidateSchema(const std::vector<PluginOption>& options, std::string* error) {
    std::set<std::string> seen;
    for (const PluginOption& option : options) {
        if (option.key.empty()) return Fail(error, "plugin option key is empty");
        if (!seen.insert(option.key).second) {
            return Fail(error, "duplicate plugin option key '" + option.key + "'");
        }
        if (option.type > PLUGIN_OPTION_TEXT_ALT)
            return Fail(error, OptionMessage(option, "has an unknown type"));
        // Only the two lowest bits may be set, so 0 to 3 pass.
        if (option.flags >= 4) return Fail(error, OptionMessage(option, "has unknown flags"));
        const json default_value = ParseStrict(option.default_json);
        if (default_value.is_discarded())
            return Fail(error, OptionMessage(option, "has invalid default JSON"));
        if (option.type == PLUGIN_OPTION_INT || option.type == PLUGIN_OPTION_NUMBER) {
            const bool finite = std::isfinite(option.min) && std::isfinite(option.max) &&
                                std::isfinite(option.step);
            // A range of one value (min equal to max) is allowed, but a step of zero or less is
            // not.
            if (!finite || option.min > option.max || !(option.step > 0.0)) {
                return Fail(error, OptionMessage(option, "has invalid numeric bounds"));
            }
        }
        // Comes after the bounds check because it compares the default with those bounds. For a
        // choice it also checks the list of values, so a schema that passes has a usable list.
        if (!ValidateOptionValue(option, default_value, error)) return false;
    }
    return true;
}

}  // namespace

std::vector<PluginOption> CopyPluginOptions(PluginDescribeOptionsFn getter) {
    std::vector<PluginOption> options;
    if (!getter) return options;
    const PluginOptionDescV1* records = nullptr;
    std::uint32_t count = 0;
    // The getter signals success with 0. A null array is refused even with a non-zero count, since
    // the loop below would read through it.
    if (getter(&records, &count) != 0 || !records) return options;
    options.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const PluginOptionDescV1& record = records[i];
        PluginOption option;
        option.key = TextOrEmpty(record.key);
        // Only a null label falls back to the key; an empty label stays empty.
        option.label = record.label ? std::string(record.label) : option.key;
        option.type = record.type;
        option.default_json = TextOrEmpty(record.default_json);
        option.min = record.min;
        option.max = record.max;
        option.step = record.step;
        option.values_json = TextOrEmpty(record.values_json);
        option.flags = record.flags;
        options.push_back(std::move(option));
    }
    return options;
}

bool ValidatePluginOptions(const std::vector<PluginOption>& options, std::string* error) {
    if (!ValidateSchema(options, error)) return false;
    if (error) error->clear();
    return true;
}

bool ParsePluginOptionsJson(const std::string& text, json* out, std::string* error) {
    if (!out) return Fail(error, "plugin options output is null");
    // Only text of length zero counts as empty; whitespace alone goes to the parser and fails.
    if (text.empty()) {
        *out = json::object();
    } else {
        json parsed = ParseStrict(text);
        if (parsed.is_discarded() || !parsed.is_object()) return Fail(error, kNotAnObject);
        *out = std::move(parsed);
    }
    if (error) error->clear();
    return true;
}

bool ValidatePluginOptionsJson(const std::vector<PluginOption>& options, const std::string& text,
                               std::string* error) {
    if (!ValidatePluginOptions(options, error)) return false;
    json values;
    if (!ParsePluginOptionsJson(text, &values, error)) return false;
    for (const PluginOption& option : options) {
        // An option absent from the text is accepted, and members that no option names are never
        // looked at.
        const auto member = values.find(option.key);
        if (member != values.end() && !ValidateOptionValue(option, *member, error)) return false;
    }
    if (error) error->clear();
    return true;
}

json MergePluginOptionDefaults(const std::vector<PluginOption>& options, const std::string& text) {
    std::string error;
    if (!ValidatePluginOptions(options, &error)) throw std::invalid_argument(error);
    json values;
    if (!ParsePluginOptionsJson(text, &values, &error)) throw std::invalid_argument(error);
    for (const PluginOption& option : options) {
        // A member already present wins whatever its value, even null, and is not checked against
        // its option. The default parses without a test because the schema was validated above.
        if (!values.contains(option.key)) values[option.key] = ParseStrict(option.default_json);
    }
    return values;
}

bool MergePluginOptionsJson(const std::string& base, const json& overrides, std::string* out,
                            std::string* error) {
    if (!out) return Fail(error, "merged plugin options output is null");
    if (!overrides.is_object()) return Fail(error, "plugin option overrides must be a JSON object");
    json merged;
    if (!ParsePluginOptionsJson(base, &merged, error)) return false;
    // Replacement is one level deep: {"a":1,"b":{"c":2}} overlaid with {"b":{"d":3}} gives
    // {"a":1,"b":{"d":3}}. A null override is stored as null and does not remove the member.
    for (const auto& [key, value] : overrides.items()) merged[key] = value;
    std::string text;
    // The result is built in a local string first, so a failure leaves *out as it was.
    try {
        text = SerializePluginOptions(merged);
    } catch (const std::invalid_argument& e) {
        return Fail(error, e.what());
    }
    *out = std::move(text);
    if (error) error->clear();
    return true;
}

std::string SerializePluginOptions(const json& value) {
    if (!value.is_object()) throw std::invalid_argument(kNotAnObject);
    try {
        // Called without arguments, dump() adds no whitespace and throws type_error on invalid
        // UTF-8 instead of replacing the bytes.
        return value.dump();
    } catch (const json::type_error& e) {
        // Only text built in code can hold invalid UTF-8; parsing rejects it.
        throw std::invalid_argument(std::string("plugin options are not valid UTF-8: ") + e.what());
    }
}

std::string NormalizePluginOptionsJson(const std::string& text) {
    json values;
    if (!ParsePluginOptionsJson(text, &values, nullptr)) return "{}";
    try {
        return SerializePluginOptions(values);
    } catch (const std::invalid_argument&) {
        return "{}";
    }
}

void MergeDescriptorDefaults(const PluginDescriptor& descriptor, std::string* text) {
    if (!text || descriptor.options.empty()) return;
    // The assignment happens only once both calls have succeeded, so an exception from either
    // leaves *text unchanged.
    try {
        *text = SerializePluginOptions(MergePluginOptionDefaults(descriptor.options, *text));
    } catch (const std::exception& e) {
        spdlog::warn("Cannot merge defaults for plugin '{}': {}", descriptor.type, e.what());
    }
}
