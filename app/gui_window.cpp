/*
 * Opens the program's window, sets up Dear ImGui and ImPlot in it, and keeps fonts and style at
 * the display scale. initImGui applies the first scale directly. Later changes are only stored in
 * pending_display_scale, by the monitor callback among others, until applyPendingDisplayScale
 * passes them to applyDisplayScale, which rebuilds fonts and style together. That call belongs
 * between frames, because rebuilding clears the atlas a running frame draws from. cleanupWindow
 * takes everything down again and needs the window that initImGui returned.
 */
#include "gui_window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <implot.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "compat/filedialog/file_dialog.h"
#include "display_scale.h"
#include "icons.h"
#include "main_window.h"
#include "shell_globals.h"
#include "ui/common/translations.h"
#include "widgets.h"

namespace {

constexpr float kTextFontPixels = 16.0f;
constexpr float kIconFontPixels = 18.0f;
constexpr float kLargestFigurePixels = 320.0f;
// Characters the pages use beyond the common simplified-Chinese set.
constexpr const char kExtraGlyphs[] = "渲阈矢轴滞浏廓拷°²³√Δ→";

// True from the end of initImGui's first scaling until cleanupWindow. It keeps rebuildFonts from
// touching the renderer's font texture outside that time.
bool renderer_ready = false;

// The text font's glyphs: Basic Latin and common simplified Chinese, the
// extra characters, and every character of the translation table, so that
// no translated text shows a missing glyph. Built once; ImGui reads the
// ranges whenever it builds the atlas, so they live for the program's run.
const ImWchar* TextGlyphRanges() {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesChineseSimplifiedCommon());
        builder.AddText(kExtraGlyphs);
        for (const TranslationPair& pair : kTranslations) builder.AddText(pair.chinese);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

bool FontFileExists(const char* path, const char* package) {
    // The error_code overload reports a failed lookup as false instead of throwing. Testing first
    // also matters because ImGui asserts on a font file it cannot load.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return true;
    spdlog::error("Font file missing: {} (install the Debian package {})", path, package);
    return false;
}

ImVec4 Rgba(float r, float g, float b, float a) {
    return ImVec4(r, g, b, a);
}

}  // namespace

void glfw_error_callback(int code, const char* text) {
    std::fprintf(stderr, "GLFW Error %d: %s\n", code, text ? text : "");
}

void glfw_window_content_scale_callback(GLFWwindow* /*window*/, float xscale, float yscale) {
    if (cfg.font_scale > 0) return;  // a manual scale ignores monitor changes
    // Takes the larger axis, so 1.25 by 1.5 asks for 1.5. It is only stored here; the rebuild
    // waits for applyPendingDisplayScale.
    pending_display_scale = ClampDisplayScale(std::max(xscale, yscale));
}

void glfw_window_close_callback(GLFWwindow* window) {
    // GLFW has already set the close flag when it calls this, so clearing the flag is what keeps
    // the window open.
    if (!AllowWindowClose()) glfwSetWindowShouldClose(window, GLFW_FALSE);
}

void rebuildFonts(float scale) {
    scale = ClampDisplayScale(scale);
    ImGuiIO& io = ImGui::GetIO();
    // Frees all loaded fonts, so an ImFont pointer kept from before is no longer valid.
    // g_large_figures_font is set anew below for that reason.
    io.Fonts->Clear();

    ImFont* text = nullptr;
    if (FontFileExists(kTextFontPath, "fonts-wqy-zenhei")) {
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 2;
        config.FontNo = 0;  // the first face of the collection
        text = io.Fonts->AddFontFromFileTTF(kTextFontPath, kTextFontPixels * scale, &config,
                                            TextGlyphRanges());
    }
    // The atlas needs a font at this point even without the text file, because the icons below are
    // merged into an existing one.
    if (text == nullptr) {
        ImFontConfig config;
        config.SizePixels = kTextFontPixels * scale;
        io.Fonts->AddFontDefault(&config);
    }
    if (FontFileExists(kIconFontPath, "fonts-font-awesome")) {
        // Static because ImGui keeps the pointer and reads the ranges when it builds the atlas,
        // after this function may have returned.
        static const ImWchar kIconRanges[] = {static_cast<ImWchar>(kIconFirstCodePoint),
                                              static_cast<ImWchar>(kIconLastCodePoint), 0};
        ImFontConfig config;
        // Merging adds the glyphs to the font added last. The icons must therefore follow the text
        // font and precede the large figures, or they would end up in the wrong one.
        config.MergeMode = true;
        config.PixelSnapH = true;
        config.GlyphMinAdvanceX = kIconFontPixels * scale;
        io.Fonts->AddFontFromFileTTF(kIconFontPath, kIconFontPixels * scale, &config, kIconRanges);
    }
    // The cards' figures at the size they are shown, so that they are not a
    // small font scaled up. Capped: at large display scales the atlas would
    // grow beyond what a texture may hold, and a slight enlargement of the
    // cap's glyphs is still sharp.
    g_large_figures_font = nullptr;
    if (text != nullptr) {
        // Digits alone keep this large font small in the atlas; other characters, such as a
        // decimal point or a minus sign, have no glyph in it.
        static const ImWchar kFigureRanges[] = {'0', '9', 0};
        ImFontConfig config;
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.FontNo = 0;
        // At scale 4 the text font has 64 pixels, so the cap takes effect there only if
        // kStatValueScale is above 5.
        const float pixels =
            std::min(kStatValueScale * kTextFontPixels * scale, kLargestFigurePixels);
        g_large_figures_font =
            io.Fonts->AddFontFromFileTTF(kTextFontPath, pixels, &config, kFigureRanges);
    }
    // Dear ImGui 1.86's renderer does not notice a new atlas by itself.
    if (renderer_ready) {
        // The old texture is released before a new one is made from the current atlas.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
}

void applyScale(float s) {
    ImGuiStyle& style = ImGui::GetStyle();
    // Starts from the defaults because ScaleAllSizes multiplies what is there: going from 1.5 to 2
    // on the old style would give 3.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    // Must come before the assignments below, which already contain s. Run after them at scale 2,
    // it would turn the padding of 24 into 48.
    style.ScaleAllSizes(s);
    style.WindowPadding = ImVec2(12 * s, 10 * s);
    style.WindowRounding = 8 * s;
    style.ChildRounding = 6 * s;
    style.PopupRounding = 6 * s;
    style.FramePadding = ImVec2(8 * s, 5 * s);
    style.FrameRounding = 5 * s;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(8 * s, 6 * s);
    style.ItemInnerSpacing = ImVec2(6 * s, 4 * s);
    style.CellPadding = ImVec2(8 * s, 4 * s);
    style.ScrollbarSize = 14 * s;
    style.ScrollbarRounding = 4 * s;
    style.GrabRounding = 4 * s;
    style.GrabMinSize = 8 * s;
    style.TabRounding = 4;
    style.TabBorderSize = 0;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = Rgba(0.886f, 0.910f, 0.941f, 1);
    c[ImGuiCol_TextDisabled] = Rgba(0.392f, 0.455f, 0.545f, 1);
    c[ImGuiCol_WindowBg] = c[ImGuiCol_ScrollbarBg] = c[ImGuiCol_TableRowBg] =
        Rgba(0.027f, 0.047f, 0.094f, 1);
    c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] =
        Rgba(0.059f, 0.090f, 0.161f, 1);
    c[ImGuiCol_FrameBg] = c[ImGuiCol_TableRowBgAlt] = Rgba(0.082f, 0.125f, 0.208f, 1);
    c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] =
        c[ImGuiCol_TableBorderStrong] = c[ImGuiCol_TableBorderLight] =
            Rgba(0.118f, 0.188f, 0.314f, 1);
    c[ImGuiCol_FrameBgHovered] = Rgba(0.231f, 0.510f, 0.965f, 0.25f);
    c[ImGuiCol_FrameBgActive] = Rgba(0.231f, 0.510f, 0.965f, 0.40f);
    // The button states share one blue and differ only in opacity, 0.18, 0.35 and 0.55, so they
    // grow stronger from rest to press.
    c[ImGuiCol_Button] = Rgba(0.231f, 0.510f, 0.965f, 0.18f);
    c[ImGuiCol_ButtonHovered] = c[ImGuiCol_HeaderHovered] = Rgba(0.231f, 0.510f, 0.965f, 0.35f);
    c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = Rgba(0.231f, 0.510f, 0.965f, 0.55f);
    c[ImGuiCol_Header] = Rgba(0.231f, 0.510f, 0.965f, 0.20f);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = Rgba(0.231f, 0.510f, 0.965f, 1);
    c[ImGuiCol_SliderGrabActive] = Rgba(0.576f, 0.773f, 0.988f, 1);
}

void applyDisplayScale(float scale) {
    const float clamped = ClampDisplayScale(scale);
    // The comparison uses the clamped value, so asking for 10 while at 4 rebuilds nothing. The
    // first call always passes, as the current scale is 0 and the smallest clamped one is 0.75.
    if (!DisplayScaleDiffers(clamped, current_display_scale)) return;
    rebuildFonts(clamped);
    applyScale(clamped);
    current_display_scale = clamped;
}

void applyPendingDisplayScale() {
    if (pending_display_scale <= 0) return;
    const float requested = pending_display_scale;
    // Cleared even if the change turns out too small to apply, so a request is considered once and
    // not every frame.
    pending_display_scale = 0;
    applyDisplayScale(requested);
}

GLFWwindow* initImGui() {
    g_currentLang = DetectSystemLanguage();
    spdlog::info("UI language: {}", g_currentLang == kLangChinese ? "zh" : "en");
    SetFileDialogTranslator(tr);

    // Set before glfwInit, which GLFW allows, so that errors during initialisation are printed
    // too.
    glfwSetErrorCallback(glfw_error_callback);
    if (!glfwInit()) return nullptr;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);

    // Used only in the log line at the end; the applied scale comes from the window or the
    // configuration.
    float monitor_scale = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float x = 1.0f;
        float y = 1.0f;
        glfwGetMonitorContentScale(monitor, &x, &y);
        monitor_scale = ClampDisplayScale(std::max(x, y));
    }

    GLFWwindow* window = glfwCreateWindow(1280, 800, "Tarnwatch", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return nullptr;
    }
    // The OpenGL context must be current before the swap interval is set and the OpenGL backend
    // starts.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwSetWindowSizeLimits(window, 1024, 640, GLFW_DONT_CARE, GLFW_DONT_CARE);

    // Dear ImGui 1.86 has no docking; nothing here docks.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImPlot::CreateContext();
    // Without a file name ImGui neither loads nor saves window positions between runs.
    ImGui::GetIO().IniFilename = nullptr;
    ImPlot::GetStyle().UseLocalTime = true;

    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    glfwSetWindowContentScaleCallback(window, glfw_window_content_scale_callback);
    glfwSetWindowCloseCallback(window, glfw_window_close_callback);

    float wx = 1.0f;
    float wy = 1.0f;
    glfwGetWindowContentScale(window, &wx, &wy);
    const float window_scale = ClampDisplayScale(std::max(wx, wy));
    const bool manual = cfg.font_scale > 0;
    // A configured scale wins over the window's: with 1.25 configured on a window reporting 2, the
    // result is 1.25.
    const float applied = manual ? ClampDisplayScale(cfg.font_scale) : window_scale;
    // The first frame uploads this atlas; later rebuilds re-create it.
    applyDisplayScale(applied);
    renderer_ready = true;
    spdlog::info("Display scale: monitor={:.2f}, window={:.2f}, applied={:.2f}{}", monitor_scale,
                 window_scale, applied, manual ? " (manual)" : " (auto)");
    return window;
}

void cleanupWindow(GLFWwindow* window) {
    // The backends go first, while the ImGui and OpenGL contexts they release resources from still
    // exist. The window, which owns the OpenGL context, goes after both.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    renderer_ready = false;
    ImPlot::DestroyContext();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}
