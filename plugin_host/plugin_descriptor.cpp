/*
 * Turns the JSON text of plugin_info into a PluginDescriptor and tests whether its API version
 * fits this host. The field readers return an empty optional after writing a reason, and Parse
 * stops at the first one. Values are gathered in locals and reach the caller's descriptor only
 * once every check has passed. The version test is a separate step on a parsed descriptor, so a
 * text can parse well and still be refused.
 */
#include "plugin_descriptor.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "plugin_host/plugin_api/plugin_abi.h"

namespace {

using nlohmann::json;

// A missing member yields the default; a present one must be a JSON string.
std::optional<std::string> ReadString(const json& object, const char* key,
                                      const std::string& fallback, std::string* error) {
    // The object must already be known to be a JSON object. A member written as null counts as
    // present and is refused, it does not fall back to the default.
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_string()) {
        *error = std::string("plugin_info field '") + key + "' must be a string";
        return std::nullopt;
    }
    return it->get<std::string>();
}

// A present member must be written without sign, fraction or exponent (the
// parser keeps exactly those as unsigned numbers) and fit in 32 bits.
std::optional<std::uint32_t> ReadUint32(const json& object, const char* key, std::uint32_t fallback,
                                        std::string* error) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number_unsigned()) {
        *error = std::string("plugin_info field '") + key + "' must be a non-negative integer";
        return std::nullopt;
    }
    // Read at 64 bits before the range test, so 4294967296 is reported as out of range; a direct
    // 32-bit read would wrap it to 0.
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        *error = std::string("plugin_info field '") + key + "' is out of range";
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Category and type reach every log line about the plug-in, and the type keys
// its registry and the camera settings: one short line of printable text.
constexpr std::size_t kMaxNameBytes = 64;

// The cast to unsigned char matters where char is signed: UTF-8 bytes from 0x80 up would be
// negative there and count as control characters. The limit is in bytes, so a two-byte letter
// counts twice. Empty text passes, and Parse refuses it beforehand.
bool ShortPrintableText(const std::string& text) {
    return text.size() <= kMaxNameBytes && std::none_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

// Writes to *error without a null test, so the caller must pass a real string.
bool Parse(const char* text, PluginDescriptor* out, std::string* error) {
    if (!text || !out) {
        *error = "plugin_info is null";
        return false;
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line tests.
    const json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        *error = "invalid plugin_info JSON";
        return false;
    }
    const auto category = ReadString(object, "category", "", error);
    if (!category) return false;
    const auto type = ReadString(object, "type", "", error);
    if (!type) return false;
    // The empty default makes a missing member and an empty one end in the same message.
    if (category->empty() || type->empty()) {
        *error = "plugin_info missing category/type";
        return false;
    }
    for (const auto& [key, value] :
         {std::pair{"category", &*category}, std::pair{"type", &*type}}) {
        if (!ShortPrintableText(*value)) {
            *error = std::string("plugin_info field '") + key +
                     "' must be printable text of at most " + std::to_string(kMaxNameBytes) +
                     " bytes";
            return false;
        }
    }
    // Read after type because type is its default.
    const auto name = ReadString(object, "name", *type, error);
    if (!name) return false;
    const auto version = ReadString(object, "plugin_version", "", error);
    if (!version) return false;
    // A text without api_major counts as major 1, although a fresh PluginDescriptor starts at 0.
    const auto api_major = ReadUint32(object, "api_major", 1, error);
    if (!api_major) return false;
    const auto api_minor = ReadUint32(object, "api_minor", 0, error);
    if (!api_minor) return false;
    const auto min_host_minor = ReadUint32(object, "min_host_minor", 0, error);
    if (!min_host_minor) return false;

    PluginDescriptor parsed;
    parsed.category = *category;
    parsed.type = *type;
    parsed.name = *name;
    parsed.plugin_version = *version;
    parsed.api_major = *api_major;
    parsed.api_minor = *api_minor;
    parsed.min_host_minor = *min_host_minor;
    *out = std::move(parsed);
    return true;
}

}  // namespace

// Collects the reason in a local string, so Parse always has somewhere to write even when the
// caller passes no error pointer.
bool ParsePluginDescriptor(const char* text, PluginDescriptor* out, std::string* error) {
    std::string reason;
    const bool ok = Parse(text, out, &reason);
    if (!ok && error) *error = std::move(reason);
    return ok;
}

std::string CheckHostApiVersion(const PluginDescriptor& descriptor) {
    // Majors must be equal: a newer plug-in is refused just like an older one.
    if (descriptor.api_major != PLUGIN_HOST_API_MAJOR) {
        return "api_major " + std::to_string(descriptor.api_major) +
               " incompatible with host api_major " + std::to_string(PLUGIN_HOST_API_MAJOR);
    }
    // Only the minimum the plug-in asks for counts, not its own api_minor. With a host minor of 2,
    // a minimum of 2 passes and 3 is refused.
    if (descriptor.min_host_minor > PLUGIN_HOST_API_MINOR) {
        return "min_host_minor " + std::to_string(descriptor.min_host_minor) +
               " above host api_minor " + std::to_string(PLUGIN_HOST_API_MINOR);
    }
    return {};
}
