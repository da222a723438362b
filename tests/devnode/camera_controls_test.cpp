// Open options, control snapping, and the exposure and gain wishes applied at
// every open.

#include "plugins/cam_devnode/camera_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "fake_v4l2.h"
#include "plugin_harness.h"
#include "plugins/cam_devnode/camera_control_options.h"
#include "plugins/cam_devnode/sys_calls.h"

namespace tw::devnode {
namespace {

using testing::Camera;
using testing::DiscreteSize;
using testing::FakeControl;
using testing::FakeNode;
using testing::FakeV4l2;
using testing::LogRecorder;

// A member counts only at the top level and with the right JSON kind: numbers given as text, a
// flag given as 1, nested members and look-alikes inside a string are passed over. 1e400 does not
// fit a double and counts as absent, while -2.5 is taken as it is, because the parser checks no
// range.
TEST(CameraControlOptions, ReadsTopLevelMembersOfTheRightKind) {
    struct Case {
        const char* text;
        std::optional<bool> exposureAuto;
        std::optional<double> exposureMs;
        std::optional<bool> gainAuto;
        std::optional<double> gain;
    };
    const Case cases[] = {
        {nullptr, {}, {}, {}, {}},
        {"", {}, {}, {}, {}},
        {"not json", {}, {}, {}, {}},
        {"[1,2]", {}, {}, {}, {}},
        {R"({"exposure_auto":false,"exposure_ms":33.3,"gain_auto":true,"gain":12})", false, 33.3,
         true, 12},
        {R"({"exposure_auto" : true, "gain":	12})", true, {}, {}, 12},
        {R"({"exposure_ms":"33.3","gain":"12"})", {}, {}, {}, {}},
        {R"({"exposure_auto":"true","gain_auto":1})", {}, {}, {}, {}},
        {R"({"camera":{"gain":5,"gain_auto":false}})", {}, {}, {}, {}},
        {R"({"label":"\"gain\": 7","gain":3})", {}, {}, {}, 3},
        {R"({"gain_auto":false})", {}, {}, false, {}},
        {R"({"exposure_ms":-2.5})", {}, -2.5, {}, {}},
        {R"({"gain":1e400})", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const tw::CameraControlOptions options = tw::ParseCameraControlOptions(c.text);
        // A text that is null, empty, not JSON or not an object yields the defaults instead of an
        // error.
        EXPECT_EQ(options.exposure_auto_present, c.exposureAuto.has_value());
        // Absent members keep their defaults: both automatic modes on, 10 ms, gain 0. The presence
        // flags are therefore the way to tell a wish from a default, as in {"exposure_auto":true},
        // which has the same value as no wish at all.
        EXPECT_EQ(options.exposure_auto, c.exposureAuto.value_or(true));
        EXPECT_EQ(options.exposure_ms_present, c.exposureMs.has_value());
        EXPECT_DOUBLE_EQ(options.exposure_ms, c.exposureMs.value_or(10.0));
        EXPECT_EQ(options.gain_auto_present, c.gainAuto.has_value());
        EXPECT_EQ(options.gain_auto, c.gainAuto.value_or(true));
        EXPECT_EQ(options.gain_present, c.gain.has_value());
        EXPECT_DOUBLE_EQ(options.gain, c.gain.value_or(0.0));
    }
}

// The value must be exactly MJPEG in a top-level "format" member. Searching the text for the word
// would wrongly accept MJPEG2, the note and the nested member.
TEST(CameraControlOptions, MotionJpegOnlyWhenTheFormatMemberSaysSo) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"format":"MJPEG"})", true},
        {R"({"fps":30,"format":"MJPEG","gain":2})", true},
        {R"({"format":"mjpeg"})", false},
        {R"({"format":"MJPEG2"})", false},
        {R"({"note":"MJPEG","format":"UYVY"})", false},
        {R"({"camera":{"format":"MJPEG"}})", false},
        {"MJPEG", false},
        {nullptr, false},
    };
    for (const auto& [text, mjpeg] : cases) {
        SCOPED_TRACE(text ? text : "(null)");
        EXPECT_EQ(tw::OptionsAskForMjpeg(text), mjpeg);
    }
}

// Describes a control by its range and step; the flags that make it refuse writes or hide its
// description keep their defaults.
FakeControl Integer(std::int32_t minimum, std::int32_t maximum, std::int32_t step) {
    FakeControl control;
    control.minimum = minimum;
    control.maximum = maximum;
    control.step = step;
    return control;
}

// These tests call the control functions on a bare descriptor, without a plug-in camera, so the
// writes seen are those of the function under test alone.
class ControlFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeNode& node = fake.AddNode("video0");
        node.formats.push_back({V4L2_PIX_FMT_UYVY, {DiscreteSize(640, 480)}, {}});
    }

    // Opens the node for control requests, as a capture or listing would.
    int OpenNode() { return Sys().open("/dev/video0", 0); }

    // Must exist before OpenNode is called, since the open goes through Sys() and has to reach the
    // fake node.
    FakeV4l2 fake;
};

TEST_F(ControlFixture, SnapsToRangeAndStepBeforeWriting) {
    struct Case {
        const char* name;
        FakeControl control;
        double wanted;
        std::int32_t written;
    };
    // Both controls have a range of 0 to 100 that must not be used: one is flagged as disabled,
    // the other cannot be queried. Their values are written without snapping, merely cut to a
    // whole number that fits 32 bits: 1000.9 becomes 1000 and 1e12 becomes 2147483647.
    FakeControl disabled = Integer(0, 100, 5);
    disabled.flags = V4L2_CTRL_FLAG_DISABLED;
    FakeControl undescribed = Integer(0, 100, 5);
    undescribed.queryable = false;
    const Case cases[] = {
        {"7.4 steps round to 7", Integer(0, 100, 5), 37, 35},
        {"7.6 steps round to 8", Integer(0, 100, 5), 38, 40},
        {"half a step rounds away from zero", Integer(0, 100, 5), 37.5, 40},
        {"above the range", Integer(0, 100, 5), 1000, 100},
        {"below the range", Integer(0, 100, 5), -4, 0},
        {"steps count from the minimum", Integer(1, 5000, 3), 11, 10},
        {"the last step may fall outside", Integer(0, 99, 10), 98, 99},
        {"step 0 is step 1", Integer(0, 100, 0), 37.4, 37},
        {"step 1", Integer(0, 100, 1), 37.5, 38},
        {"negative range", Integer(-10, 10, 4), -7, -6},
        {"disabled: unchanged", disabled, 1000, 1000},
        {"undescribed: unchanged", undescribed, 1000.9, 1000},
        {"undescribed: kept within 32 bits", undescribed, 1e12, 2147483647},
    };
    const int fd = OpenNode();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning the whole control also replaces its list of writes, so each case starts with
        // an empty one. The reference stays on the map's entry, where the write is recorded.
        FakeControl& control = fake.Node("video0").controls[V4L2_CID_GAIN] = c.control;
        EXPECT_TRUE(WriteControlSnapped(fd, V4L2_CID_GAIN, c.wanted));
        // Comparing the list, not just the last value, also rules out a second write.
        EXPECT_EQ(control.writes, std::vector<std::int32_t>{c.written});
    }
}

// The first control exists but refuses the write; the second is not on the node at all. Both are
// reported as false, so the caller need not tell them apart.
TEST_F(ControlFixture, ReportsARefusedWrite) {
    FakeControl& control = fake.Node("video0").controls[V4L2_CID_GAIN] = Integer(0, 100, 1);
    control.writable = false;
    EXPECT_FALSE(WriteControlSnapped(OpenNode(), V4L2_CID_GAIN, 10));
    EXPECT_FALSE(WriteControlSnapped(OpenNode(), V4L2_CID_EXPOSURE_ABSOLUTE, 10));
}

// A menu's range may have gaps: the minimum and maximum give the outer indexes and `entries` the
// ones that really exist, so 0..3 with {1, 3} offers neither 0 nor 2.
FakeControl ExposureMenu(std::int32_t minimum, std::int32_t maximum,
                         std::set<std::uint32_t> entries) {
    FakeControl control = Integer(minimum, maximum, 1);
    control.type = V4L2_CTRL_TYPE_MENU;
    control.menuEntries = std::move(entries);
    return control;
}

// The controls a device offers, by id; a control that is absent is refused.
using Controls = std::map<std::uint32_t, FakeControl>;
using Writes = std::map<std::uint32_t, std::vector<std::int32_t>>;

// One open and its full outcome. `writes` lists the values accepted by each control, and a control
// left out must not have been written; `logs` must match completely and in order, so an unexpected
// message fails the case too.
struct ApplyCase {
    const char* name;
    const char* options;
    Controls controls;
    Writes writes;
    std::vector<std::pair<int, std::string>> logs;
};

// A camera that supports every wish; the cases change one control of it at a time. The gain step
// of 5 makes snapping visible, while exposure in steps of 1 passes through unchanged.
Controls UsualCamera() {
    return {{V4L2_CID_EXPOSURE_AUTO, ExposureMenu(0, 3, {0, 1, 2, 3})},
            {V4L2_CID_EXPOSURE_ABSOLUTE, Integer(1, 10000, 1)},
            {V4L2_CID_AUTOGAIN, Integer(0, 1, 1)},
            {V4L2_CID_GAIN, Integer(0, 100, 5)}};
}

// Takes the map by value and returns the changed copy, so calls can be nested inside the table of
// cases.
Controls Without(Controls controls, std::uint32_t id) {
    controls.erase(id);
    return controls;
}

// Puts in the new control under `id`, whether or not the camera had one there before.
Controls Replacing(Controls controls, std::uint32_t id, FakeControl control) {
    controls[id] = std::move(control);
    return controls;
}

// The control is still listed and described but rejects every write. A rejected write is not
// recorded, which is why such controls are missing from the expected writes.
FakeControl Refusing(FakeControl control) {
    control.writable = false;
    return control;
}

// A value is applied only together with its mode set to manual: an exposure time or gain alone
// changes nothing. Exposure is written in units of 100 us, so 33.3 ms becomes 333, and with a step
// of 50 that is 6.66 steps, rounded to 7, or 350. Gain 37 snaps to 35, and 1000.4 is held at 100.
TEST(ApplyControls, AtOpenFromTheOptions) {
    constexpr std::uint32_t kAuto = V4L2_CID_EXPOSURE_AUTO;
    constexpr std::uint32_t kExposure = V4L2_CID_EXPOSURE_ABSOLUTE;
    constexpr std::uint32_t kAutoGain = V4L2_CID_AUTOGAIN;
    constexpr std::uint32_t kGain = V4L2_CID_GAIN;
    // Shared by three cases: a menu with only the manual entry, no mode control at all, and one
    // that refuses every write. An automatic mode that is not available is logged at level 1, a
    // manual value that was refused at level 3.
    const std::pair<int, std::string> noAutoExposure{
        1, "[cam_devnode] Automatic exposure is not supported"};
    // For automatic exposure the modes are tried in the order 0, 3, 2, and the first one the
    // control offers and accepts is kept. A menu is asked for its entries; an integer control has
    // just its range, so with 1..3 mode 0 is out and 3 is written.
    const ApplyCase cases[] = {
        {"no wishes", "{}", UsualCamera(), {}, {}},
        {"manual exposure in 100 us units",
         R"({"exposure_auto":false,"exposure_ms":33.3})",
         UsualCamera(),
         {{kAuto, {1}}, {kExposure, {333}}},
         {}},
        {"exposure time given as text",
         R"({"exposure_auto":false,"exposure_ms":"33.3"})",
         UsualCamera(),
         {{kAuto, {1}}},
         {}},
        {"exposure time without the mode", R"({"exposure_ms":33.3})", UsualCamera(), {}, {}},
        {"exposure snapped to its step",
         R"({"exposure_auto":false,"exposure_ms":33.3})",
         Replacing(UsualCamera(), kExposure, Integer(0, 10000, 50)),
         {{kAuto, {1}}, {kExposure, {350}}},
         {}},
        {"refused manual exposure",
         R"({"exposure_auto":false,"exposure_ms":20})",
         Replacing(UsualCamera(), kExposure, Refusing(Integer(1, 10000, 1))),
         {{kAuto, {1}}},
         {{3, "[cam_devnode] Failed to set manual exposure"}}},
        {"fully automatic first", R"({"exposure_auto":true})", UsualCamera(), {{kAuto, {0}}}, {}},
        {"menu without the fully automatic entry",
         R"({"exposure_auto":true})",
         Replacing(UsualCamera(), kAuto, ExposureMenu(0, 3, {1, 3})),
         {{kAuto, {3}}},
         {}},
        {"shutter priority last",
         R"({"exposure_auto":true})",
         Replacing(UsualCamera(), kAuto, ExposureMenu(0, 3, {1, 2})),
         {{kAuto, {2}}},
         {}},
        {"integer mode control",
         R"({"exposure_auto":true})",
         Replacing(UsualCamera(), kAuto, Integer(1, 3, 1)),
         {{kAuto, {3}}},
         {}},
        {"manual only",
         R"({"exposure_auto":true})",
         Replacing(UsualCamera(), kAuto, ExposureMenu(1, 1, {1})),
         {},
         {noAutoExposure}},
        {"no mode control",
         R"({"exposure_auto":true})",
         Without(UsualCamera(), kAuto),
         {},
         {noAutoExposure}},
        {"every automatic mode refused",
         R"({"exposure_auto":true})",
         Replacing(UsualCamera(), kAuto, Refusing(ExposureMenu(0, 3, {0, 1, 2, 3}))),
         {},
         {noAutoExposure}},
        {"automatic gain",
         R"({"gain_auto":true,"gain":37})",
         UsualCamera(),
         {{kAutoGain, {1}}},
         {}},
        {"no automatic gain",
         R"({"gain_auto":true})",
         Without(UsualCamera(), kAutoGain),
         {},
         {{1, "[cam_devnode] Automatic gain is not supported"}}},
        {"manual gain snapped",
         R"({"gain_auto":false,"gain":37})",
         UsualCamera(),
         {{kAutoGain, {0}}, {kGain, {35}}},
         {}},
        {"manual gain rounded, then snapped",
         R"({"gain_auto":false,"gain":1000.4})",
         UsualCamera(),
         {{kAutoGain, {0}}, {kGain, {100}}},
         {}},
        {"manual gain without a value",
         R"({"gain_auto":false})",
         UsualCamera(),
         {{kAutoGain, {0}}},
         {}},
        {"refused manual gain",
         R"({"gain_auto":false,"gain":20})",
         Replacing(UsualCamera(), kGain, Refusing(Integer(0, 100, 5))),
         {{kAutoGain, {0}}},
         {{3, "[cam_devnode] Failed to set manual gain"}}},
        {"gain without the mode", R"({"gain":20})", UsualCamera(), {}, {}},
    };
    const CamPluginApiV1 api = testing::FetchTable();
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so the recorded writes all stem from this one open.
        FakeV4l2 fake;
        FakeNode& node = fake.AddNode("video0");
        node.formats.push_back({V4L2_PIX_FMT_UYVY, {DiscreteSize(640, 480)}, {}});
        node.controls = c.controls;
        // Created before the camera so that it is already listening when the open applies the
        // wishes and logs.
        LogRecorder log(api);
        Camera camera(api);
        ASSERT_EQ(camera.Open("0", 640, 480, 30, c.options),
                  0);  // control wishes never fail an open

        Writes writes;
        for (const auto& [id, control] : fake.Node("video0").controls) {
            // Controls that were never written are left out, to match the expected maps. As the
            // result is keyed by control, it shows the order of writes to one control but not the
            // order between controls.
            if (!control.writes.empty()) writes[id] = control.writes;
        }
        EXPECT_EQ(writes, c.writes);
        std::vector<std::pair<int, std::string>> logs;
        for (const auto& line : log.Lines()) logs.emplace_back(line.level, line.text);
        EXPECT_EQ(logs, c.logs);
    }
}

}  // namespace
}  // namespace tw::devnode
