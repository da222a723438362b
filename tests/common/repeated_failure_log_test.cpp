// A failure that repeats in a loop gives a line when it starts, a count now
// and then, and a line when it clears, whatever the loop's pace; a fake
// steady clock stands for the passing time.
#include "common/repeated_failure_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using tw::RepeatedFailureLog;
using tw::test::LogCapture;

class RepeatedFailures : public ::testing::Test {
  protected:
    RepeatedFailureLog::Clock::time_point now{};
    RepeatedFailureLog failures{60s, [this] { return now; }};
    LogCapture log;
};

TEST_F(RepeatedFailures, AreLoggedOnceThenCountedEachPeriodAndOnceWhenTheyClear) {
    // Ten failures a second, as a damaged table gives a loop that asks every
    // 100 ms, for two minutes.
    for (int pass = 0; pass <= 1200; ++pass) {
        failures.Failed("MaxMeteorId", "MaxMeteorId failed: database disk image is malformed");
        now += 100ms;
    }
    failures.Succeeded("MaxMeteorId");
    failures.Succeeded("MaxMeteorId");
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "error MaxMeteorId failed: database disk image is malformed",
                  "error MaxMeteorId failed: database disk image is malformed (again 600 time(s) "
                  "in the last 60 s)",
                  "error MaxMeteorId failed: database disk image is malformed (again 600 time(s) "
                  "in the last 60 s)",
                  "info MaxMeteorId works again after 1201 failure(s)"}));
}

// A failure on every other pass must not log a start and a clear each time.
TEST_F(RepeatedFailures, ThatComeAndGoOnAlternatePassesAreOneEpisode) {
    for (int pass = 0; pass < 3000; ++pass) {
        if (pass % 2 == 0)
            failures.Failed("Detection on cam 'Roof'", "Detection failed on cam 'Roof': broken");
        else
            failures.Succeeded("Detection on cam 'Roof'");
        now += 40ms;
    }
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "error Detection failed on cam 'Roof': broken",
                  "info Detection on cam 'Roof' works again after 1 failure(s)",
                  "error Detection failed on cam 'Roof': broken (again 750 time(s) in the last "
                  "60 s)",
                  "info Detection on cam 'Roof' works again after 751 failure(s)"}));
}

TEST_F(RepeatedFailures, AreNewsAgainWithANewReasonOrAfterAQuietPeriod) {
    failures.Failed("GetMeteors", "GetMeteors: database is locked");
    failures.Failed("GetMeteors", "GetMeteors: database is locked");
    failures.Failed("GetMeteors", "GetMeteors: disk I/O error");
    failures.Failed("GetMeteors", "GetMeteors: disk I/O error");
    failures.Succeeded("GetMeteors");
    now += 61s;
    failures.Succeeded("GetMeteors");  // quiet for a period: forgotten
    failures.Failed("GetMeteors", "GetMeteors: disk I/O error");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "error GetMeteors: database is locked",
                               "error GetMeteors: disk I/O error",
                               "info GetMeteors works again after 4 failure(s)",
                               "error GetMeteors: disk I/O error",
                           }));
}

TEST_F(RepeatedFailures, OfOneThingLeaveTheOthersAlone) {
    failures.Failed("CountMeteors", "CountMeteors: no such table: meteor", spdlog::level::warn);
    failures.Failed("GetRadiantTracks", "GetRadiantTracks: no such table: meteor");
    failures.Succeeded("CountMeteors");
    failures.Succeeded("UpdateCfg");  // never failed: nothing to say
    failures.Failed("GetRadiantTracks", "GetRadiantTracks: no such table: meteor");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "warning CountMeteors: no such table: meteor",
                               "error GetRadiantTracks: no such table: meteor",
                               "info CountMeteors works again after 1 failure(s)",
                           }));
}

}  // namespace
