// The Camera tab's source rules: control capabilities, device and mode lists,
// the type rule, listings fetched only on a key change, and the exposure and
// gain rules. The moving-dot test camera answers the listings (steered by
// its TW_CAM_DOT_* variables); a wrapper table counts the calls.
#include "ui/cameras/editor/camera_source_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "plugin_host/plugin_manager.h"

namespace {

using nlohmann::json;

// The reference points into the global registry, so callers that want to change the entry copy it
// first. A failed load throws, because gtest's ASSERT macros work only in functions returning
// void.
const CameraRegistry::Entry& DotEntry() {
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    const CameraRegistry::Entry* entry = g_pluginMgr.cameras.Get("DOT");
    if (entry == nullptr) throw std::runtime_error("cam_dot.so did not load");
    return *entry;
}

// Forwards to the test camera and counts list_devices and free_string calls.
struct Counting {
    // The plug-in table holds plain function pointers, so the wrapped table and the counts have to
    // be static. That allows one wrapped entry at a time.
    static inline CamPluginApiV1 inner{};
    static inline int devices = 0;
    static inline int freed = 0;
    static int32_t ListDevices(CamPluginCtx* ctx, char** out) {
        ++devices;
        return inner.list_devices(ctx, out);
    }
    static void FreeString(char* text) {
        ++freed;
        inner.free_string(text);
    }
    // Each call starts the counts at zero, so a test can compare them with absolute numbers. The
    // entry is copied before its two functions are replaced, which leaves the registered one as it
    // was.
    static CameraRegistry::Entry Wrap(const CameraRegistry::Entry& entry) {
        inner = entry.api;
        devices = 0;
        freed = 0;
        CameraRegistry::Entry wrapped = entry;
        wrapped.api.list_devices = ListDevices;
        wrapped.api.free_string = FreeString;
        return wrapped;
    }
};

// Sets an environment variable for the length of a scope, so that a steered listing does not reach
// the tests that follow.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~EnvVar() { unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
};

TEST(ControlCaps, ReadsMembersWithTheirDefaults) {
    struct Case {
        const char* name;
        json controls;
        CameraControlCaps expected;
    };
    const CameraControlCaps empty;
    // The expected values stand in the order present, supported, min, max, step, default, auto
    // supported, manual supported. An empty "exposure" object counts as present but unsupported,
    // with step 1 and manual control allowed. A missing default follows min, so min 2.5 gives 2.5,
    // and a step of 0 or -3 becomes 1.
    const std::vector<Case> cases = {
        {"not an object", json::array(), empty},
        {"member missing", json{{"gain", json::object()}}, empty},
        {"member not an object", json{{"exposure", 5}}, empty},
        {"all defaults",
         json{{"exposure", json::object()}},
         {true, false, 0, 0, 1, 0, false, true}},
        {"default follows min, step 0 is 1",
         json{{"exposure", {{"supported", true}, {"min", 2.5}, {"max", 9}, {"step", 0}}}},
         {true, true, 2.5, 9, 1, 2.5, false, true}},
        {"negative step is 1, every member read",
         json{{"exposure",
               {{"supported", true},
                {"min", 1},
                {"max", 200},
                {"step", -3},
                {"default", 100},
                {"auto_supported", true},
                {"manual_supported", false},
                {"extra", "ignored"}}}},
         {true, true, 1, 200, 1, 100, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the member named here is read, which is why an object holding nothing but "gain"
        // gives the empty result.
        const CameraControlCaps caps = ParseCameraControlCapability(c.controls, "exposure");
        EXPECT_EQ(caps.present, c.expected.present);
        EXPECT_EQ(caps.supported, c.expected.supported);
        EXPECT_EQ(caps.min, c.expected.min);
        EXPECT_EQ(caps.max, c.expected.max);
        EXPECT_EQ(caps.step, c.expected.step);
        EXPECT_EQ(caps.default_value, c.expected.default_value);
        EXPECT_EQ(caps.auto_supported, c.expected.auto_supported);
        EXPECT_EQ(caps.manual_supported, c.expected.manual_supported);
    }
}

TEST(DeviceListing, LabelsSelectsAndKeepsUnlistedDevices) {
    // Device "a" has an empty name, so its label falls back to its id; "b" is shown by its name.
    const json two = json::array({{{"id", "a"}, {"name", ""}}, {{"id", "b"}, {"name", "Cam B"}}});
    struct Case {
        const char* name;
        std::string device;
        const json* listing;
        std::vector<std::string> labels;
        int selected;
        std::string device_after;
        int width_after;  // 0 after a capture-mode reset
    };
    const json not_array = json::object();
    // A device that is not listed, perhaps unplugged, stays in the record and gets a label of its
    // own at the end, index 2 after two listed ones. Only an empty device is replaced, by the
    // first one listed. With no labels at all the selection is still 0, so it is no valid index
    // then.
    const std::vector<Case> cases = {
        {"listed device selected", "b", &two, {"a", "Cam B"}, 1, "b", 640},
        {"unlisted device kept", "x", &two, {"a", "Cam B", "x (not detected)"}, 2, "x", 640},
        {"empty device takes the first", "", &two, {"a", "Cam B"}, 0, "a", 0},
        {"no listing, empty device", "", nullptr, {}, 0, "", 640},
        {"not an array, device kept", "x", &not_array, {"x (not detected)"}, 0, "x", 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSourceState state;
        CamCfg cfg;
        cfg.device = c.device;
        // The width serves as a marker: it stays 640 unless the record is moved to another device,
        // which resets the capture mode to 0.
        cfg.width = 640;
        ApplyDeviceListing(state, cfg, c.listing);
        EXPECT_EQ(state.dev_labels, c.labels);
        EXPECT_EQ(state.dev_sel, c.selected);
        EXPECT_EQ(cfg.device, c.device_after);
        EXPECT_EQ(cfg.width, c.width_after);
    }
}

TEST(FormatListing, SelectsTheLastEqualModeOrKeepsTheRecordsOwn) {
    // The first and third modes are equal on purpose, to show which of them is selected; the
    // second has no format member.
    const json modes =
        json::array({{{"width", 640}, {"height", 480}, {"fps", 30}, {"format", "MJPG"}},
                     {{"width", 1280}, {"height", 720}, {"fps", 25}},
                     {{"width", 640}, {"height", 480}, {"fps", 30}, {"format", "MJPG"}}});
    struct Case {
        const char* name;
        int width, height, fps;
        std::string format;
        int selected;
        std::string selected_label;
        int width_after;
    };
    // A record of 640x480 at 30 matches modes 0 and 2, and 2 is selected. A mode the device does
    // not list is added as index 3 and marked with a star, so the user's choice is not lost. A
    // width and height of 0 mean a reset record, which takes mode 0 and its size.
    const std::vector<Case> cases = {
        {"last equal wins", 640, 480, 30, "MJPG", 2, "640x480 @30fps (MJPG)", 640},
        {"missing format reads empty", 1280, 720, 25, "", 1, "1280x720 @25fps ()", 1280},
        {"own mode added", 800, 600, 30, "RAW", 3, "800x600 @30fps (RAW) *", 800},
        {"reset record takes the first", 0, 0, 30, "", 0, "640x480 @30fps (MJPG)", 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSourceState state;
        CamCfg cfg;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.fps = c.fps;
        cfg.format = c.format;
        ApplyFormatListing(state, cfg, &modes);
        EXPECT_EQ(state.fmt_sel, c.selected);
        // This guards the index below. A negative selection turns into a huge number in the cast
        // and so fails here as well.
        ASSERT_LT(static_cast<std::size_t>(state.fmt_sel), state.fmt_labels.size());
        EXPECT_EQ(state.fmt_labels[static_cast<std::size_t>(state.fmt_sel)], c.selected_label);
        EXPECT_EQ(cfg.width, c.width_after);
    }
}

TEST(SourceRows, NewRecordTakesFirstTypeDeviceAndMode) {
    CameraRegistry registry;
    // The same plug-in is registered under two names, which gives the type row two entries without
    // a second plug-in.
    registry.Register("DOT", DotEntry());
    registry.Register("ZED", DotEntry());
    CameraSourceState state;
    CamCfg cfg;
    cfg.type = "GONE";
    cfg.device = "old";
    cfg.fps = 5;
    char device_buffer[16] = "old";
    // The type "GONE" is not registered, so the first type replaces it. The old device belonged to
    // the other type, so it is cleared in the record and in the text buffer, and the frame rate
    // goes from 5 back to 30.
    ASSERT_TRUE(SyncCameraType(state, registry, cfg, device_buffer));
    EXPECT_EQ(cfg.type, "DOT");
    EXPECT_EQ(state.type_names, (std::vector<std::string>{"DOT", "ZED"}));
    EXPECT_EQ(cfg.device, "");
    EXPECT_EQ(device_buffer[0], '\0');
    EXPECT_EQ(cfg.fps, 30);

    const CameraRegistry::Entry* entry = registry.Get(cfg.type);
    ASSERT_TRUE(UsesEnumeratedMode(entry));
    // Devices are synchronised before formats, because the modes are listed for the device in the
    // record and that is still empty here.
    SyncDeviceListing(state, *entry, cfg);
    EXPECT_EQ(cfg.device, "width=640;height=480");
    EXPECT_EQ(state.dev_labels, (std::vector<std::string>{"Dot VGA", "width=320;height=240"}));
    SyncFormatListing(state, *entry, cfg);
    EXPECT_EQ(cfg.width, 640);
    EXPECT_EQ(cfg.height, 480);
    // The rate of 30 set with the new type gives way to the rate of the first listed mode.
    EXPECT_EQ(cfg.fps, 25);
    EXPECT_EQ(cfg.format, "GRAY");

    // Another device: the mode resets and, listed in the same frame, the
    // first mode of the new device is taken.
    PickDevice(state, cfg, 1);
    EXPECT_EQ(cfg.width, 0);
    SyncFormatListing(state, *entry, cfg);
    EXPECT_EQ(cfg.width, 320);
    EXPECT_EQ(cfg.height, 240);

    // A registered type stays; with nothing registered the row is empty.
    cfg.type = "ZED";
    cfg.device = "kept";
    SyncCameraType(state, registry, cfg, device_buffer);
    EXPECT_EQ(state.ctype, 1);
    EXPECT_EQ(cfg.device, "kept");
    // With no type to choose from the call returns false and leaves the record's type alone.
    EXPECT_FALSE(SyncCameraType(state, CameraRegistry(), cfg, device_buffer));
    EXPECT_EQ(cfg.type, "ZED");
}

TEST(SourceRows, ListsDevicesOnlyWhenTheKeyChangesOrOnRefresh) {
    const CameraRegistry::Entry entry = Counting::Wrap(DotEntry());
    CameraSourceState state;
    CamCfg cfg;
    cfg.type = "DOT";
    cfg.id = 3;
    // This stands for the editor drawing five frames. The first call also fills the empty device,
    // and that change does not bring about another listing.
    for (int frame = 0; frame < 5; ++frame) SyncDeviceListing(state, entry, cfg);
    EXPECT_EQ(Counting::devices, 1);
    cfg.id = 4;  // another camera of the same type
    SyncDeviceListing(state, entry, cfg);
    SyncDeviceListing(state, entry, cfg);
    EXPECT_EQ(Counting::devices, 2);
    // An empty key matches no camera, so the next call lists again although type and id are the
    // same.
    state.enum_key.clear();  // the refresh button
    SyncDeviceListing(state, entry, cfg);
    EXPECT_EQ(Counting::devices, 3);
    // Three listings, three releases: each string handed out by the plug-in goes back through its
    // own free_string.
    EXPECT_EQ(Counting::freed, 3);
}

TEST(SourceRows, MalformedListingIsEmptyButStillReleased) {
    const CameraRegistry::Entry entry = Counting::Wrap(DotEntry());
    // The text is cut off inside an object, so it cannot be parsed as JSON.
    EnvVar devices("TW_CAM_DOT_DEVICES", "[{\"id\": broken");
    EXPECT_FALSE(ListCameraDevices(entry).has_value());
    // The plug-in's string has to be released on the failing path too, or each bad listing would
    // leak it.
    EXPECT_EQ(Counting::freed, 1);
    CameraSourceState state;
    CamCfg cfg;
    cfg.type = "DOT";
    // A failed listing acts like an empty one: no labels, and the empty device stays empty.
    SyncDeviceListing(state, entry, cfg);
    EXPECT_TRUE(state.dev_labels.empty());
    EXPECT_EQ(cfg.device, "");
}

TEST(SourceRows, ManualModeWithoutFormatListing) {
    // This is a copy, so removing list_formats below does not affect the registered plug-in.
    CameraRegistry::Entry entry = DotEntry();
    EXPECT_TRUE(UsesEnumeratedMode(&entry));
    entry.api.list_formats = nullptr;
    EXPECT_FALSE(UsesEnumeratedMode(&entry));
    // A type without a registered entry has no listing to choose from, so it also gets the manual
    // mode.
    EXPECT_FALSE(UsesEnumeratedMode(nullptr));
}

TEST(SourceRows, ControlsAreListedPerTypeAndDevice) {
    EnvVar controls("TW_CAM_DOT_CONTROLS",
                    R"({"exposure":{"supported":true,"min":1,"max":200,"default":100},)"
                    R"("gain":{"supported":false}})");
    const CameraRegistry::Entry& entry = DotEntry();
    CameraSourceState state;
    CamCfg cfg;
    cfg.type = "DOT";
    SyncControlListing(state, &entry, cfg);
    EXPECT_FALSE(state.exposure_cap.present) << "an empty device lists nothing";
    cfg.device = "frames=1";
    SyncControlListing(state, &entry, cfg);
    EXPECT_TRUE(state.exposure_cap.supported);
    EXPECT_EQ(state.exposure_cap.max, 200);
    // Present and supported are separate: the gain member is there, but it says the control cannot
    // be used.
    EXPECT_TRUE(state.gain_cap.present);
    EXPECT_FALSE(state.gain_cap.supported);
    // The key is compared before the entry is needed, so a null entry with an unchanged type and
    // device keeps the controls already read.
    SyncControlListing(state, nullptr, cfg);
    EXPECT_TRUE(state.exposure_cap.present) << "same key: nothing listed again";
}

TEST(ExposureAndGain, AutoAndRangeRules) {
    struct Case {
        const char* name;
        CameraControlCaps caps;
        bool auto_before;
        double ms_before;
        bool auto_after;
        double ms_after;
    };
    // Where only one of auto and manual is supported, the record is forced to that one. A value
    // outside 1 to 200 takes the default: 500 becomes 100. The default is clamped as well, so 0.5
    // with a default of 900 ends at 200. An unsupported control changes nothing, not even a value
    // out of range.
    const std::vector<Case> cases = {
        {"manual unsupported forces auto",
         {true, true, 1, 200, 1, 100, true, false},
         false,
         50,
         true,
         50},
        {"auto unsupported forces manual",
         {true, true, 1, 200, 1, 100, false, true},
         true,
         50,
         false,
         50},
        {"out of range takes the default",
         {true, true, 1, 200, 1, 100, true, true},
         true,
         500,
         true,
         100},
        {"default itself clamped", {true, true, 1, 200, 1, 900, true, true}, true, 0.5, true, 200},
        {"unsupported leaves everything",
         {true, false, 1, 200, 1, 100, false, true},
         true,
         500,
         true,
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamCfg cfg;
        cfg.exposureAuto = c.auto_before;
        cfg.exposureMs = c.ms_before;
        ApplyExposureRules(c.caps, cfg);
        EXPECT_EQ(cfg.exposureAuto, c.auto_after);
        EXPECT_EQ(cfg.exposureMs, c.ms_after);
    }

    // Gain is a whole number in the record, so the bounds are rounded, with halves going up: 0.5
    // becomes 1 and 15.5 becomes 16. A step of 0.4 would round to 0 and is raised to 1, since a
    // step of 0 could not move the value.
    const CameraControlCaps gain{true, true, 0.5, 15.5, 0.4, 7.5, true, true};
    const GainBounds bounds = RoundGainBounds(gain);
    EXPECT_EQ(bounds.min, 1);
    EXPECT_EQ(bounds.max, 16);
    EXPECT_EQ(bounds.step, 1);
    CamCfg cfg;
    cfg.gain = 40;
    // The gain of 40 lies above 16, so it takes the default of 7.5, rounded to 8.
    ApplyGainRules(gain, cfg);
    EXPECT_EQ(cfg.gain, 8);
}

}  // namespace
