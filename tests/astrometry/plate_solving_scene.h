#pragma once

// The skies that the plate-solving checks and benchmark solve, seen from
// 23 N 110 E on an evening in March: a 1920x1080 camera with a 60-degree
// horizontal field and a mild radial lens, looking 55 degrees up towards the
// south-south-west, with the catalogue's stars to magnitude 5.5; and an
// all-sky camera of the same size with a 120-degree fisheye lens (so its
// plate scale times its width is 120 degrees too), looking 60 degrees up
// towards the east over a town: its glow and its lights on the horizon, the
// air's extinction towards the horizon, a camera that sees red stars fainter
// and a sensor with hot pixels.

#include "config/diduvu_model.h"
#include "synthetic_sky.h"

namespace plate_solving_scene {

inline constexpr double kFovDeg = 60.0;
inline constexpr double kLatDeg = 23.0;
inline constexpr double kLonDeg = 110.0;
inline constexpr double kTimeUnix = 1710079200.0;  // 2024-03-10 14:00 UT
inline constexpr float kMaxMag = 5.5f;

synthetic_sky::CameraTruth SolvingCamera();

inline constexpr double kAllSkyFovDeg = 120.0;
synthetic_sky::CameraTruth AllSkyCamera();
// The all-sky camera's frame with the town's lights and the hot pixels.
synthetic_sky::SyntheticFrame RenderAllSkyFrame();

// The model the solve is asked for: poly3+radial.
DistortionModel RequestedModel();

}  // namespace plate_solving_scene
