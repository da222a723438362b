/*
 * Finds ranges in kCameraValueRanges by name and brings a camera's numbers back inside them.
 * KeepCameraValuesInRange visits the settings by key and looks each number up under "camera."; a
 * member without an entry is left as it is.
 */
#include "camera_value_ranges.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "camera_config_keys.h"

const CameraValueRange* FindCameraValueRange(std::string_view name) {
    for (const CameraValueRange& range : kCameraValueRanges)
        if (range.name == name) return &range;
    return nullptr;
}

namespace {

// The range of "camera.<key>", found without making the name: the editor
// keeps its values in range on every frame it draws.
const CameraValueRange* FindCameraKeyRange(std::string_view key) {
    constexpr std::string_view kSection = "camera.";
    // Length, prefix and suffix together amount to equality with the joined name: for "fps" only a
    // name of 7 + 3 = 10 characters can match.
    for (const CameraValueRange& range : kCameraValueRanges)
        if (range.name.size() == kSection.size() + key.size() && range.name.starts_with(kSection) &&
            range.name.ends_with(key))
            return &range;
    return nullptr;
}

}  // namespace

void KeepCameraValuesInRange(CamCfg& camera) {
    VisitCameraSettingKeys(camera, [](const char* key, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        // Decided at compile time, because the visitor is instantiated for every member type; bool
        // counts as arithmetic and has to be excluded by name.
        if constexpr (std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>) {
            const CameraValueRange* range = FindCameraKeyRange(key);
            const auto value = static_cast<double>(member);
            // NaN fails the range test and std::clamp would return it unchanged, hence its own
            // case. A rate of 1500 becomes 1000, a buffer time of -2 becomes 0.
            if (range != nullptr && !WithinCameraValueRange(*range, value))
                member = static_cast<Member>(
                    std::isnan(value) ? range->lowest
                                      : std::clamp(value, range->lowest, range->highest));
        }
    });
}
