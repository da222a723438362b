#pragma once
// The exposure and gain wishes of an open options text.

namespace tw {

struct CameraControlOptions {
    bool exposure_auto_present = false;
    bool exposure_auto = true;
    bool exposure_ms_present = false;
    double exposure_ms = 10.0;
    bool gain_auto_present = false;
    bool gain_auto = true;
    bool gain_present = false;
    double gain = 0.0;
};

// Reads the top-level members "exposure_auto" and "gain_auto" (booleans) and
// "exposure_ms" and "gain" (finite numbers) of a JSON object text. A member
// of another kind, a text that is not a JSON object, or null leaves the
// default and "not present".
CameraControlOptions ParseCameraControlOptions(const char* text);

// True when the options text is a JSON object whose top-level "format" is
// exactly "MJPEG".
bool OptionsAskForMjpeg(const char* text);

}  // namespace tw
