// What the Live page and the sidebar offer for a camera and what it does: an
// ended camera offers Restart and starts again, an offline one offers Resume
// and is started by it (not only flagged), a paused one shows no rate, and
// the line that says why a camera is not active is in the page's language.
// The moving-dot test camera stands in for a real one.
#include "ui/cameras/camera_toggle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/dot_camera.h"
#include "tests/support/language_scope.h"
#include "ui/cameras/camera_state_look.h"
#include "ui/common/translations.h"

namespace {

using tw::test::LanguageScope;
using tw::test::WaitForState;
using tw::test::WaitForStatus;

using CameraToggleTest = tw::test::DotCameraTest;

CameraStatus StatusOf(CameraState state) {
    CameraStatus status;
    status.state = state;
    return status;
}

TEST(CameraToggle, FollowsWhatTheCameraDoes) {
    struct Case {
        const char* name;
        CameraState state;
        bool detecting;
        CameraToggle toggle;
        const char* label;
    };
    const Case cases[] = {
        {"active", CameraState::kActive, true, CameraToggle::kPause, "Pause"},
        {"waiting", CameraState::kWaiting, true, CameraToggle::kPause, "Pause"},
        {"connecting", CameraState::kConnecting, true, CameraToggle::kPause, "Pause"},
        {"reconnecting", CameraState::kReconnecting, true, CameraToggle::kPause, "Pause"},
        {"paused", CameraState::kPaused, false, CameraToggle::kResume, "Resume"},
        {"reconnecting, paused", CameraState::kReconnecting, false, CameraToggle::kResume,
         "Resume"},
        {"offline after a failed start", CameraState::kOffline, true, CameraToggle::kResume,
         "Resume"},
        {"offline and paused", CameraState::kOffline, false, CameraToggle::kResume, "Resume"},
        {"ended", CameraState::kEnded, true, CameraToggle::kRestart, "Restart"},
        {"ended and paused", CameraState::kEnded, false, CameraToggle::kRestart, "Restart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraToggle toggle = ToggleOf(StatusOf(c.state), c.detecting);
        EXPECT_EQ(toggle, c.toggle);
        EXPECT_STREQ(ToggleLook(toggle).label, c.label);
        EXPECT_EQ(ToggleLook(toggle).primary, toggle != CameraToggle::kPause);
    }
}

TEST_F(CameraToggleTest, ResumeStartsACameraWhoseStartFailed) {
    auto camera = MakeCamera("frames=100000;fps=25;start_fail=1");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_FALSE(camera->Start());
    camera->detecting.store(false);
    const CameraStatus offline = camera->Status(MonotonicSeconds());
    ASSERT_EQ(offline.state, CameraState::kOffline);
    ASSERT_EQ(ToggleOf(offline, false), CameraToggle::kResume);

    ApplyToggle(*camera, CameraToggle::kResume);
    EXPECT_TRUE(camera->detecting.load());
    // Tried at once, and again after that: a start that is tried shows it.
    EXPECT_TRUE(WaitForState(*camera, CameraState::kReconnecting));

    ApplyToggle(*camera, CameraToggle::kPause);
    EXPECT_TRUE(WaitForState(*camera, CameraState::kOffline)) << "a pause ends the tries";
    camera->Stop(false);
}

TEST_F(CameraToggleTest, ResumeStartsAStoppedCameraAndRestartStartsAnEndedOne) {
    auto camera = MakeCamera("frames=30;fps=50");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_TRUE(WaitForState(*camera, CameraState::kEnded));
    const CameraStatus ended = camera->Status(MonotonicSeconds());
    ASSERT_EQ(ToggleOf(ended, true), CameraToggle::kRestart);
    const double last = camera->last_picture_s.load();

    ApplyToggle(*camera, CameraToggle::kRestart);
    EXPECT_EQ(WaitForStatus(*camera,
                            [&](const CameraStatus& s) {
                                return s.state == CameraState::kActive &&
                                       camera->last_picture_s.load() > last;
                            })
                  .state,
              CameraState::kActive)
        << "pictures come again";

    camera->Stop(false);
    ASSERT_EQ(camera->Status(MonotonicSeconds()).state, CameraState::kOffline);
    ApplyToggle(*camera, ToggleOf(camera->Status(MonotonicSeconds()), true));
    EXPECT_TRUE(WaitForState(*camera, CameraState::kActive)) << "a stopped camera starts";
    camera->Stop(false);
}

TEST_F(CameraToggleTest, APausedCameraShowsNoRate) {
    auto camera = MakeCamera("frames=100000;fps=25");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_GT(WaitForStatus(*camera, [](const CameraStatus& s) { return s.fps > 0.0f; }).fps, 0.0f);
    ApplyToggle(*camera, CameraToggle::kPause);
    const CameraStatus paused = camera->Status(MonotonicSeconds());
    EXPECT_EQ(paused.state, CameraState::kPaused);
    EXPECT_EQ(paused.fps, 0.0f);
    EXPECT_TRUE(paused.arriving);
    camera->Stop(false);
}

TEST(CameraStatusLine, SaysWhyInThePagesLanguageBesideThePluginsWords) {
    CameraStatus offline = StatusOf(CameraState::kOffline);
    offline.failure = StartFailure::kOpen;
    offline.reason = "failed to open video source: Connection refused";
    CameraStatus retrying = offline;
    retrying.state = CameraState::kReconnecting;
    retrying.next_attempt_in_s = 4.6;
    CameraStatus opening_again = retrying;
    opening_again.next_attempt_in_s = -1.0;
    CameraStatus lost = StatusOf(CameraState::kReconnecting);
    lost.reason = "Connection refused; next attempt in 5 s";
    struct Case {
        const char* name;
        CameraStatus status;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"offline", offline,
         "The source could not be opened · failed to open video source: Connection refused",
         "无法打开视频源 · failed to open video source: Connection refused"},
        {"retrying", retrying,
         "The source could not be opened · failed to open video source: Connection refused · "
         "next attempt in 5 s",
         "无法打开视频源 · failed to open video source: Connection refused · 5 秒后重试"},
        {"opening again", opening_again,
         "The source could not be opened · failed to open video source: Connection refused · "
         "trying again",
         "无法打开视频源 · failed to open video source: Connection refused · 正在重试"},
        {"stream lost: the plug-in's own words", lost, "Connection refused; next attempt in 5 s",
         "Connection refused; next attempt in 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusDetail(c.status), c.english);
        LanguageScope chinese(kLangChinese);
        EXPECT_EQ(StatusDetail(c.status), c.chinese);
    }
}

}  // namespace
