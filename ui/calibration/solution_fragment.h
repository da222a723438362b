// The "Solution" window's content without its widgets: the lines of the
// "Results" tab and the configuration fragment of the "Config Fragment" tab,
// a JSON text that carries the solution in the shape of a camera
// configuration node for the user to copy, with its cache.
//
// Threading: GUI thread only. Radians in the fragment except "calibRollDeg";
// degrees in the Results lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/cam_cfg.h"
#include "diduvu_state.h"

// How a Results line is drawn.
enum class ResultLineStyle {
    Normal,
    Disabled,   // greyed
    Converged,  // the shared green
    Separator,  // a separator; no text
    Residuals,  // the residual table goes here; no text
};

struct ResultLine {
    ResultLineStyle style = ResultLineStyle::Normal;
    std::string text;
};

// The Results tab, top to bottom.
std::vector<ResultLine> SolutionResultLines(const DidUvuState& state);

// The fragment for one camera id; empty without an image size, a camera id
// or the camera's configured record. An unconverged solution is exported
// too. Text that is not UTF-8 is replaced, so the fragment never fails.
std::string BuildCalibrationSnippetJson(const DidUvuState& state, std::int32_t camera_id,
                                        const std::vector<CamCfg>& camera_configs);

// The fragment cached between frames: rebuilt on a new camera id, a change of
// rms_px by more than 1e-9, while empty, or on request.
struct SnippetCache {
    std::string snippet;
    std::int32_t last_cam_id = -2;  // no camera id and not -1: the first call builds
    double last_rms_px = -1.0;
};
// True when it rebuilt.
bool RefreshSnippetCache(SnippetCache& cache, const DidUvuState& state, std::int32_t camera_id,
                         const std::vector<CamCfg>& camera_configs, bool force);
