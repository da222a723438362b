#pragma once

// The sky that the plate-solving check and benchmark solve: a 1920x1080
// camera with a 60-degree horizontal field and a mild radial lens, looking
// 55 degrees up towards the south-south-west from 23 N 110 E on an evening
// in March, with the catalogue's stars to magnitude 5.5.

#include "config/diduvu_model.h"
#include "synthetic_sky.h"

namespace plate_solving_scene {

inline constexpr double kFovDeg = 60.0;
inline constexpr double kLatDeg = 23.0;
inline constexpr double kLonDeg = 110.0;
inline constexpr double kTimeUnix = 1710079200.0;  // 2024-03-10 14:00 UT
inline constexpr float kMaxMag = 5.5f;

synthetic_sky::CameraTruth SolvingCamera();

// The model the solve is asked for: poly3+radial.
DistortionModel RequestedModel();

}  // namespace plate_solving_scene
