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
#include "plugin_host/plugin_api/capture_reason.h"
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

// Only the state is set; the other fields keep their defaults. A test that needs a reason, a
// failure or a waiting time fills it in afterwards on its own copy.
CameraStatus StatusOf(CameraState state) {
    CameraStatus status;
    status.state = state;
    return status;
}

// What `text()` gives in English, and then with the Chinese interface.
template <typename Text>
void ExpectInBothLanguages(const Text& text, const std::string& english,
                           const std::string& chinese) {
    // The English check has to come first, because the Chinese scope below lasts until the
    // function returns. `text` is a callable and not a finished string, so the wording is made
    // afresh for each language.
    EXPECT_EQ(text(), english);
    // A named object, so that it lives through the next check. A nameless temporary would be
    // destroyed at the end of this statement, before the second call of `text()`.
    LanguageScope in_chinese(kLangChinese);
    EXPECT_EQ(text(), chinese);
}

// Two inputs decide the button: the camera's state and whether detection is on. Offline and ended
// settle it alone, as their rows give the same toggle for both values of `detecting`. A
// reconnecting camera depends on the flag: Pause with it on, Resume with it off.
TEST(CameraToggle, FollowsWhatTheCameraDoes) {
    struct Case {
        const char* name;
        CameraState state;
        bool detecting;
        CameraToggle toggle;
        const char* label;
    };
    // Offline with detection still on is the row that is easy to get wrong: the flag alone would
    // suggest Pause, yet nothing runs that could be paused, so Resume is expected.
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
        // Detection is passed beside the status because the toggle is worked out from both,
        // without a camera object. The rows therefore need no threads or waiting.
        const CameraToggle toggle = ToggleOf(StatusOf(c.state), c.detecting);
        EXPECT_EQ(toggle, c.toggle);
        EXPECT_STREQ(ToggleLook(toggle).label, c.label);
        // Resume and Restart are expected to be drawn as the primary button, Pause as a plain one.
        // The rule is written against the toggle, so a new toggle would have to be primary too or
        // change this line.
        EXPECT_EQ(ToggleLook(toggle).primary, toggle != CameraToggle::kPause);
    }
}

// Follows a camera from a failed start through Resume to Pause. The point is that Resume does two
// things: it sets the detection flag and it makes the camera try to start again.
TEST_F(CameraToggleTest, ResumeStartsACameraWhoseStartFailed) {
    auto camera = MakeCamera("frames=100000;fps=25;start_fail=1");
    ASSERT_NE(camera, nullptr);
    // Each test here calls PrepareStart before Start, also when the start is meant to fail.
    camera->PrepareStart();
    ASSERT_FALSE(camera->Start());
    // Cleared by hand so that the later check on the flag means something: if it were still true
    // here, Resume could leave it alone and the check would pass all the same.
    camera->detecting.store(false);
    // The status is a copy taken at one moment. The two checks below judge the same snapshot, so a
    // change of state between them cannot confuse the result.
    const CameraStatus offline = camera->Status(MonotonicSeconds());
    ASSERT_EQ(offline.state, CameraState::kOffline);
    ASSERT_EQ(ToggleOf(offline, false), CameraToggle::kResume);

    // Applied straight from the toggle, as a click would do after the page has chosen it. The flag
    // is checked without a wait, so it must be set by the time the call returns; the state is
    // waited for, since the tries go on afterwards.
    ApplyToggle(*camera, CameraToggle::kResume);
    EXPECT_TRUE(camera->detecting.load());
    // Tried at once, and again after that: a start that is tried shows it.
    EXPECT_TRUE(WaitForState(*camera, CameraState::kReconnecting));

    // Pausing has to end the repeated tries as well as clear the flag. As this camera's start
    // failed, it is expected to go back to kOffline and not to kPaused, the state that a running
    // camera takes in the rate test below.
    ApplyToggle(*camera, CameraToggle::kPause);
    EXPECT_TRUE(WaitForState(*camera, CameraState::kOffline)) << "a pause ends the tries";
    camera->Stop(false);
}

// One camera goes through two ways of not running: first its pictures run out, then it is stopped
// by a call. Restart has to bring it back from the first and Resume from the second.
TEST_F(CameraToggleTest, ResumeStartsAStoppedCameraAndRestartStartsAnEndedOne) {
    // The source is short on purpose: 30 frames at 50 per second last about 0.6 s, so the camera
    // reaches kEnded by itself while the test waits. The tests that need a camera that keeps
    // running ask for 100000 frames.
    auto camera = MakeCamera("frames=30;fps=50");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_TRUE(WaitForState(*camera, CameraState::kEnded));
    const CameraStatus ended = camera->Status(MonotonicSeconds());
    ASSERT_EQ(ToggleOf(ended, true), CameraToggle::kRestart);
    // Remembered before the restart, as the mark that later pictures must pass. The ended camera
    // already has a last picture time, so a check for a nonzero time would prove nothing.
    const double last = camera->last_picture_s.load();

    ApplyToggle(*camera, CameraToggle::kRestart);
    // WaitForStatus gives back a status, and its state is compared once more here. If the
    // condition is not met in time, the failure then names the state that the camera was in.
    EXPECT_EQ(WaitForStatus(*camera,
                            [&](const CameraStatus& s) {
                                // Both halves are needed: the state says that the camera runs, and
                                // the newer time says that a picture has really come since the
                                // restart.
                                return s.state == CameraState::kActive &&
                                       camera->last_picture_s.load() > last;
                            })
                  .state,
              CameraState::kActive)
        << "pictures come again";

    camera->Stop(false);
    // No wait is needed after Stop: the camera must already report kOffline when the call returns.
    ASSERT_EQ(camera->Status(MonotonicSeconds()).state, CameraState::kOffline);
    // The toggle is taken from the live status and not written out, so this step joins both
    // halves: ToggleOf picks Resume for an offline camera and ApplyToggle must then start it.
    ApplyToggle(*camera, ToggleOf(camera->Status(MonotonicSeconds()), true));
    EXPECT_TRUE(WaitForState(*camera, CameraState::kActive)) << "a stopped camera starts";
    camera->Stop(false);
}

// A paused camera still gets pictures from its source, so its rate could go on being shown. The
// test wants the rate at zero while `arriving` stays true.
TEST_F(CameraToggleTest, APausedCameraShowsNoRate) {
    auto camera = MakeCamera("frames=100000;fps=25");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    // Waits for a real rate first. A camera that has only just started may still show zero, and
    // the zero expected after the pause would then say nothing.
    ASSERT_GT(WaitForStatus(*camera, [](const CameraStatus& s) { return s.fps > 0.0f; }).fps, 0.0f);
    ApplyToggle(*camera, CameraToggle::kPause);
    // Read at once, without WaitForState, so the pause has to show in the very next status and not
    // only after the rate has died away.
    const CameraStatus paused = camera->Status(MonotonicSeconds());
    EXPECT_EQ(paused.state, CameraState::kPaused);
    EXPECT_EQ(paused.fps, 0.0f);
    EXPECT_TRUE(paused.arriving);
    camera->Stop(false);
}

// The detail line is put together from parts joined by " · ": what failed, the reason, and when
// the next try comes. Each status below fills other fields, so each row shows which parts appear
// and which are left out.
TEST(CameraStatusLine, SaysWhyInThePagesLanguageKeepingTheSystemsWords) {
    CameraStatus offline = StatusOf(CameraState::kOffline);
    offline.failure = StartFailure::kOpen;
    offline.reason = "failed to open video source: Connection refused";
    // Built by copying the offline status, so the rows differ only in the fields set here: the
    // state and the time to the next try.
    CameraStatus retrying = offline;
    retrying.state = CameraState::kReconnecting;
    // Given as a fraction to show that the line has whole seconds: 4.6 becomes "next attempt in 5
    // s".
    retrying.next_attempt_in_s = 4.6;
    CameraStatus opening_again = retrying;
    // A negative time means that no wait is left, so the line says "trying again" and gives no
    // number.
    opening_again.next_attempt_in_s = -1.0;
    // No failure is set here, so the line has no leading sentence about the source. Its "next
    // attempt" words are part of the reason itself, which is why they follow a semicolon and not
    // the " · " that joins separate parts.
    CameraStatus lost = StatusOf(CameraState::kReconnecting);
    lost.reason = "Connection refused; next attempt in 5 s";
    CameraStatus ended = StatusOf(CameraState::kEnded);
    ended.reason = "end of file";
    CameraStatus waiting = StatusOf(CameraState::kWaiting);
    // The silence gives a part of its own, "No picture for 12 s", in front of the reason. The
    // reason matches none of the known wordings and so stays in English on the Chinese page too.
    waiting.silent_s = 12.0;
    waiting.reason = "a reason of another plug-in";
    struct Case {
        const char* name;
        CameraStatus status;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"offline", offline,
         "The source could not be opened · failed to open video source: Connection refused",
         "无法打开视频源 · 视频源打开失败：Connection refused"},
        {"retrying", retrying,
         "The source could not be opened · failed to open video source: Connection refused · "
         "next attempt in 5 s",
         "无法打开视频源 · 视频源打开失败：Connection refused · 5 秒后重试"},
        {"opening again", opening_again,
         "The source could not be opened · failed to open video source: Connection refused · "
         "trying again",
         "无法打开视频源 · 视频源打开失败：Connection refused · 正在重试"},
        {"stream lost: FFmpeg's words kept", lost, "Connection refused; next attempt in 5 s",
         "Connection refused；5 秒后重试"},
        {"file ended", ended, "end of file", "文件已结束"},
        {"another plug-in's words as they are", waiting,
         "No picture for 12 s · a reason of another plug-in",
         "已 12 秒无画面 · a reason of another plug-in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passed as a lambda because StatusDetail has to run twice, once under each language; a
        // string made here would stay English for both checks.
        ExpectInBothLanguages([&] { return StatusDetail(c.status); }, c.english, c.chinese);
    }
}

// Every reason this program's camera plug-ins give in their own words, also
// one inside another, comes back unchanged in English and in Chinese words
// in Chinese, around the system's or FFmpeg's words.
TEST(CameraStatusLine, TranslatesEveryReasonOfTheCameraPlugins) {
    struct Case {
        const char* name;
        // An owning string, as most rows build their reason while the table is being made and the
        // text must last until the loop reads it.
        std::string reason;
        const char* chinese;
    };
    namespace plugin = tarnwatch::plugin;
    // The nested rows fill one reason into another, such as "no answer" inside "next attempt". The
    // translation must therefore work on the inner text too, and not only on the outer pattern.
    // The last two rows must come back unchanged: one matches no pattern, the other has "x" where
    // a pattern expects a number.
    const Case cases[] = {
        {"a silent UDP source, waiting",
         plugin::FillReason(plugin::kReasonNextAttempt,
                            {plugin::FillReason(plugin::kReasonNoAnswer, {"2"}), "10"}),
         "2 秒内无应答；10 秒后重试"},
        {"reopening a refused stream",
         plugin::FillReason(plugin::kReasonReopening, {"Connection refused"}),
         "正在重新打开（原因：Connection refused）"},
        {"a failed open",
         plugin::FillReason(plugin::kReasonOpenFailed,
                            {plugin::FillReason(plugin::kReasonNoAnswer, {"8"})}),
         "视频源打开失败：8 秒内无应答"},
        {"a failed open without a cause", plugin::FillReason(plugin::kReasonOpenFailed, {""}),
         "视频源打开失败："},
        {"a file that ended", plugin::kReasonEndOfFile, "文件已结束"},
        {"a file that kept failing",
         plugin::FillReason(plugin::kReasonReadErrors, {"31", "Input/output error"}),
         "连续 31 次读取出错：Input/output error"},
        {"a silent device",
         plugin::FillReason(plugin::kReasonNextAttempt,
                            {plugin::FillReason(plugin::kReasonNoFrameFor, {"30"}), "2"}),
         "已 30 秒无画面；2 秒后重试"},
        {"a device whose reads give nothing",
         plugin::FillReason(plugin::kReasonReadsGaveNoFrame, {"3"}), "连续 3 次读取未得到画面"},
        {"a device that does not come back",
         plugin::FillReason(plugin::kReasonNextAttempt,
                            {plugin::FillReason(plugin::kReasonDeviceOpenFailed, {"2"}), "60"}),
         "无法打开 /dev/video2；60 秒后重试"},
        {"a device that cannot be waited for", plugin::kReasonDeviceWaitFailed, "等待设备失败"},
        {"a closed device",
         plugin::FillReason(plugin::kReasonReopening, {plugin::kReasonDeviceClosed}),
         "正在重新打开（原因：设备已关闭）"},
        {"FFmpeg's words alone", "Connection refused", "Connection refused"},
        {"a number where words belong", "x read errors in a row: EOF",
         "x read errors in a row: EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason itself is the expected English text, so English display may not change one
        // character. Only the Chinese column is written out in the table.
        ExpectInBothLanguages([&] { return ReasonText(c.reason); }, c.reason, c.chinese);
    }
}

// While its meteors find no room on the disk, the camera's line says so in
// the page's language, whatever its state; the sidebar's tooltip too, below
// the state.
TEST(CameraStatusLine, SaysWhenTheCamerasMeteorsAreNotSaved) {
    CameraStatus lost = StatusOf(CameraState::kReconnecting);
    // The same reason as in the detail test above, so the row shows that the disk note is added
    // below a line that already carries a translated reason.
    lost.reason = "Connection refused; next attempt in 5 s";
    struct Case {
        const char* name;
        CameraStatus status;
        MeteorSaving saving;
        const char* english;
        const char* chinese;
    };
    // Each expected text starts with the state's label, then ": " and the reason if there is one.
    // The disk note follows on a new line, and kSaved adds no line at all. kNotSaved and
    // kIncomplete have different wordings, because in the second case a part of the meteor is
    // kept.
    const Case cases[] = {
        {"active, saving", StatusOf(CameraState::kActive), MeteorSaving::kSaved, "Active",
         "当前生效"},
        {"active, pictures refused", StatusOf(CameraState::kActive), MeteorSaving::kNotSaved,
         "Active\nData disk full: meteors of this camera are not being saved",
         "当前生效\n数据盘已满：此相机的流星未被保存"},
        {"reconnecting, files refused", lost, MeteorSaving::kIncomplete,
         "Reconnecting: Connection refused; next attempt in 5 s\nData disk full: meteors of "
         "this camera are not saved in full",
         "重新连接中: Connection refused；5 秒后重试\n数据盘已满：此相机的流星未能完整保存"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectInBothLanguages([&] { return StatusLine(c.status, c.saving); }, c.english, c.chinese);
    }
}

}  // namespace
