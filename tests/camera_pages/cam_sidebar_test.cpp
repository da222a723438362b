// The sidebar's meteor counts: local midnight under plain and daylight-saving
// time zones, the refresh period, counting from the new midnight shortly
// after it, and the counts arriving from the page-query worker. And what the
// sidebar and the Live page say of a camera that daylight holds back.
#include "ui/cameras/cam_sidebar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "storage/database.h"
#include "tests/support/language_scope.h"
#include "tests/support/temp_folder.h"
#include "ui/cameras/camera_state_look.h"
#include "ui/common/translations.h"

namespace {

// Sets TZ (a POSIX rule, so no zone files are needed) for the test's life.
class TimeZone {
  public:
    explicit TimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", rule, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

  private:
    std::string old_;
};

// Waits (at most ten seconds) for the counts asked for to arrive.
bool AwaitCounts(SidebarCounts& counts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CollectTodayCounts(counts)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// 2026-12-17 00:00:00 UTC.
constexpr std::int64_t kDec17Utc = 1797465600;

TEST(SidebarCounts, LocalMidnightFollowsTheZoneAndDaylightSaving) {
    std::int64_t midnight = 0;
    {
        TimeZone zone("XYZ-3");  // three hours east of UTC
        // 00:02 local on the 17th is 21:02 UTC on the 16th.
        ASSERT_TRUE(LocalMidnight(kDec17Utc - 3 * 3600 + 120, &midnight));
        EXPECT_EQ(midnight, kDec17Utc - 3 * 3600);
        // 23:59 local on the 16th belongs to the 16th.
        ASSERT_TRUE(LocalMidnight(kDec17Utc - 3 * 3600 - 60, &midnight));
        EXPECT_EQ(midnight, kDec17Utc - 27 * 3600);
    }
    {
        TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        // 2026-03-29 10:00 UTC is 12:00 CEST, on the day clocks went forward;
        // that day began at 00:00 CET, 23:00 UTC the day before.
        const std::int64_t march29_utc = 1774742400;
        ASSERT_TRUE(LocalMidnight(march29_utc + 10 * 3600, &midnight));
        EXPECT_EQ(midnight, march29_utc - 3600);
    }
}

TEST(SidebarCounts, RefreshesAtOnceThenEveryThirtySecondsFromLocalMidnight) {
    TimeZone zone("XYZ-3");
    tw::test::TempFolder folder;
    const auto database = std::make_shared<DataBase>(folder.File("tw.db"));
    const std::int64_t midnight = kDec17Utc - 3 * 3600;
    std::mutex mutex;
    const auto add = [&](double time, int camera) {
        DataBase::Meteor meteor;
        meteor.eventTime = time;
        meteor.camid = camera;
        std::lock_guard lock(mutex);
        database->storage.insert(meteor);
    };
    add(midnight - 60, 1);  // 23:59 yesterday
    add(midnight + 60, 1);  // 00:01 today
    add(midnight + 90, 2);
    SidebarCounts counts;

    ASSERT_TRUE(RefreshTodayCounts(counts, 0.0, midnight + 120, {1, 2, 3}, database, mutex));
    ASSERT_TRUE(AwaitCounts(counts));
    EXPECT_EQ(counts.today_counts, (std::map<int, int>{{1, 1}, {2, 1}, {3, 0}}));

    add(midnight + 100, 1);
    EXPECT_FALSE(RefreshTodayCounts(counts, 30.0, midnight + 150, {1, 2, 3}, database, mutex));
    EXPECT_FALSE(counts.asked.Pending()) << "within 30 seconds nothing is asked";
    EXPECT_EQ(counts.today_counts[1], 1);
    ASSERT_TRUE(RefreshTodayCounts(counts, 30.5, midnight + 150, {1}, database, mutex));
    EXPECT_EQ(counts.today_counts[1], 1) << "the last counts stay until the new ones arrive";
    ASSERT_TRUE(AwaitCounts(counts));
    EXPECT_EQ(counts.today_counts, (std::map<int, int>{{1, 2}}));

    EXPECT_FALSE(RefreshTodayCounts(counts, 100.0, midnight + 150, {1}, nullptr, mutex));
    EXPECT_EQ(counts.today_counts[1], 2) << "without a database the counts stay";
}

// 2024-06-21 11:54 UTC, the civil dusk of the default station that day.
constexpr std::int64_t kDefaultStationDusk = 1718970840;

TEST(CameraStateText, DaylightSaysWhenDetectionResumesInLocalTime) {
    CameraStatus status;
    status.state = CameraState::kDaylight;
    status.resumes_unix = kDefaultStationDusk;
    status.arriving = true;
    status.fps = 25.0f;
    struct Case {
        const char* name;
        const char* zone;
        int language;
        const char* detail;  // the Live page's line, also the sidebar's tooltip
        const char* note;    // under the sidebar row's name
        const char* label;   // the toolbar's badge
    };
    const Case cases[] = {
        {"the station's own zone", "CST-8", kLangEnglish, "Daylight: detection resumes at 19:54",
         "Daylight until 19:54", "Daylight"},
        {"a computer in Paris", "CET-1CEST,M3.5.0,M10.5.0/3", kLangEnglish,
         "Daylight: detection resumes at 13:54", "Daylight until 13:54", "Daylight"},
        {"Chinese", "CST-8", kLangChinese, "白天：检测将于 19:54 恢复", "白天至 19:54", "白天"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeZone zone(c.zone);
        tw::test::LanguageScope language(c.language);
        EXPECT_EQ(StatusDetail(status), c.detail);
        EXPECT_EQ(StatusLine(status), c.detail);
        EXPECT_EQ(SidebarNote(status), c.note);
        EXPECT_STREQ(tr(LookOf(status.state).label), c.label);
    }
    EXPECT_NE(LookOf(CameraState::kDaylight).text, LookOf(CameraState::kActive).text)
        << "a colour of its own";
}

TEST(CameraStateText, NoDaylightNoteForAnyOtherState) {
    for (const CameraState state :
         {CameraState::kActive, CameraState::kConnecting, CameraState::kWaiting,
          CameraState::kReconnecting, CameraState::kEnded, CameraState::kPaused,
          CameraState::kOffline}) {
        CameraStatus status;
        status.state = state;
        status.arriving = true;
        EXPECT_EQ(SidebarNote(status), "") << static_cast<int>(state);
        EXPECT_EQ(StatusLine(status).find("Daylight"), std::string::npos);
    }
    CameraStatus waiting;
    waiting.state = CameraState::kWaiting;
    waiting.silent_s = 12.0;
    waiting.reason = "timeout";
    EXPECT_EQ(StatusLine(waiting), "Waiting: No picture for 12 s · timeout");
}

}  // namespace
