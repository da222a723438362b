#pragma once
// One control's description as the control listing shows it.

#include <string>

namespace tw {

struct CameraControlCapability {
    bool supported = false;
    double min = 0;
    double max = 0;
    double step = 1;
    double default_value = 0;
    double value = 0;
    bool auto_supported = false;
    bool manual_supported = false;
    bool auto_mode = false;
    const char* unit = nullptr;
};

// Appends `"name":{...}` with the ten members in listing order, after a comma
// when asked; numbers are printed with "%.12g", a missing unit as "raw".
void AppendControlJson(std::string& text, const char* name, const CameraControlCapability& control,
                       bool leadingComma);

}  // namespace tw
