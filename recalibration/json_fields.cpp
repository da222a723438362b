/*
 * Checks the type of a JSON value before converting it, so the library's own looser conversions do
 * not apply. A wrong scalar or list type ends in Refuse, which throws. NumberList sends each
 * element, and Integer everything but a boolean, through Number, so they share its refusals.
 */
#include "json_fields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

using nlohmann::json;

namespace tw::json_fields {

namespace {

[[noreturn]] void Refuse(const json& value, const char* expected) {
    throw json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

}  // namespace

double Number(const json& value) {
    // The library's own get<double>() would take a boolean as 1 or 0.
    if (!value.is_number()) Refuse(value, "number");
    return value.get<double>();
}

std::int32_t Integer(const json& value) {
    // Booleans are taken here because Number would refuse them.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Every int32 is exact as a double; larger values are held to the range,
    // since a direct cast of them would be undefined.
    const double truncated = std::trunc(Number(value));
    // So 2.9 gives 2, -2.9 gives -2, and 3000000000 gives 2147483647.
    return static_cast<std::int32_t>(std::clamp<double>(truncated,
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
}

bool Flag(const json& value) {
    if (!value.is_boolean()) Refuse(value, "boolean");
    return value.get<bool>();
}

std::vector<double> NumberList(const json& value) {
    if (!value.is_array()) Refuse(value, "array");
    std::vector<double> list;
    list.reserve(value.size());
    for (const json& element : value) list.push_back(Number(element));
    return list;
}

const json* Find(const json& object, const char* key) {
    if (!object.is_object())
        throw json::type_error::create(
            306, std::string("cannot use value() with ") + object.type_name(), &object);
    const auto member = object.find(key);
    // The pointer leads into `object` and lasts no longer than it; a member holding JSON null
    // still gives a non-null pointer.
    return member == object.end() ? nullptr : &*member;
}

const json& SolutionObject(const json& document) {
    if (document.is_object()) {
        const auto solution = document.find("solution");
        // A "solution" that is a number or text is passed over, not refused.
        if (solution != document.end() && solution->is_object()) return *solution;
    }
    return document;
}

}  // namespace tw::json_fields
