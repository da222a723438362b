#include "camera_value_ranges.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "camera_config_keys.h"

const CameraValueRange* FindCameraValueRange(std::string_view name) {
    for (const CameraValueRange& range : kCameraValueRanges)
        if (range.name == name) return &range;
    return nullptr;
}

void KeepCameraValuesInRange(CamCfg& camera) {
    VisitCameraSettingKeys(camera, [](const char* key, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>) {
            const CameraValueRange* range = FindCameraValueRange(std::string("camera.") + key);
            const auto value = static_cast<double>(member);
            if (range != nullptr && !WithinCameraValueRange(*range, value))
                member = static_cast<Member>(
                    std::isnan(value) ? range->lowest
                                      : std::clamp(value, range->lowest, range->highest));
        }
    });
}
