// The window, the Dear ImGui and plot contexts, the fonts and the style.
//
// Fonts are read at run time from Debian's packages: WenQuanYi Zen Hei
// (fonts-wqy-zenhei) for text and Chinese, and Font Awesome 4.7
// (fonts-font-awesome) merged into it for the icons (app/icons.h). A missing
// file is logged at error level with the package to install, and the
// built-in Latin font stands in.
//
// Threading: main thread only. Display scale changes are applied between
// frames (app/display_scale.h).
#pragma once

struct GLFWwindow;

inline constexpr const char kTextFontPath[] = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
inline constexpr const char kIconFontPath[] =
    "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf";

// Language, window (1280 × 800, at least 1024 × 640, OpenGL 3.3 core, vertical
// sync), GUI contexts, fonts and style. Null when GLFW or the window cannot
// be created; nothing is left to clean up then.
GLFWwindow* initImGui();

// Shuts down the back ends and the contexts, destroys the window and ends
// GLFW. (The shutdown step that calls it also releases the cameras.)
void cleanupWindow(GLFWwindow* window);

// Prints "GLFW Error %d: %s\n" to standard error.
void glfw_error_callback(int code, const char* text);
// Takes the larger scale, applies the scale rule and stores it as pending,
// unless a manual font scale is configured.
void glfw_window_content_scale_callback(GLFWwindow* window, float xscale, float yscale);

// The window's close button: the close is held back while unsaved settings
// wait for the user's answer (AllowWindowClose, app/main_window.h).
void glfw_window_close_callback(GLFWwindow* window);

// Applies a pending scale, if any, and clears it.
void applyPendingDisplayScale();
// Applies a scale now by the scale rule (rebuilds fonts and style when it
// differs enough from the current one).
void applyDisplayScale(float scale);

// Rebuilds the font atlas for a scale (clamped again): text at 16 × scale
// pixels with 2 × 2 oversampling, icons merged at 18 × scale. The font
// texture is re-created when the renderer is up.
void rebuildFonts(float scale);
// A fresh dark style scaled by `scale`, with the program's sizes and colours.
void applyScale(float scale);
