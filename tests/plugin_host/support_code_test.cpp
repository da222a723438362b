// The support code every shipped plug-in compiles in.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_api/capture_reason.h"
#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_api.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/reconnection_backoff.h"

// Both functions are linked under C names and return a size in bytes, which the first test
// compares with fixed numbers.
extern "C" size_t CameraTableSizeSeenFromC(void);
extern "C" size_t SolverSolutionSizeSeenFromC(void);

namespace {

using tarnwatch::plugin::PluginErrorState;
using Clock = std::chrono::steady_clock;

TEST(InterfaceHeaders, HaveTheSameLayoutInC) {
    // The sizes are written out instead of taken from sizeof, so a layout change that C and C++
    // agree on still fails here. For the camera table, 144 is an 8-byte header followed by 136
    // bytes of slots.
    EXPECT_EQ(CameraTableSizeSeenFromC(), 144u);
    EXPECT_EQ(SolverSolutionSizeSeenFromC(), 992u);
}

// Gives a slot a non-null address. Its signature differs from that of the slot it is cast to, so
// it must not be called through the table.
void Dummy() {}

CamPluginApiV1 OwnTable() {
    // The braces null all slots, so the table holds nothing but what is set below.
    CamPluginApiV1 table{};
    table.struct_size = sizeof(CamPluginApiV1);
    table.api_minor = 2;
    table.set_log = tarnwatch::plugin::V1SetLog;
    table.close = reinterpret_cast<void (*)(CamPluginCtx*)>(Dummy);
    return table;
}

std::int32_t Getter(CamPluginApiV1* table) {
    // Built once, on the first call, and then the source that ServeApiTable copies from. The first
    // text passed below becomes the creation error when the caller's table is null or too small.
    static const CamPluginApiV1 own = OwnTable();
    return tarnwatch::plugin::ServeApiTable(table, own, "invalid camera API output table",
                                            "unknown camera API getter exception");
}

TEST(ServeApiTable, LeavesATooSmallTableUntouched) {
    std::array<unsigned char, sizeof(CamPluginApiV1)> bytes;
    bytes.fill(0xAB);
    CamPluginApiV1 table;
    // The whole table is filled with 0xAB as raw bytes, so that a stray write to any slot shows up
    // in the comparison.
    std::memcpy(&table, bytes.data(), bytes.size());
    // One byte less than the 8-byte header, so not even struct_size and api_minor would fit. The
    // reference bytes are copied again afterwards, because this assignment changed the table.
    table.struct_size = 7;
    std::memcpy(bytes.data(), &table, bytes.size());

    EXPECT_EQ(Getter(&table), 1);
    EXPECT_EQ(std::memcmp(&table, bytes.data(), bytes.size()), 0);
    EXPECT_STREQ(PluginErrorState::CreateError(), "invalid camera API output table");
    // A null table gets the same status 1 as one that is too small.
    EXPECT_EQ(Getter(nullptr), 1);
}

TEST(ServeApiTable, WritesNoMoreThanTheHostAskedFor) {
    std::array<unsigned char, sizeof(CamPluginApiV1)> bytes;
    bytes.fill(0xAB);
    CamPluginApiV1 table;
    std::memcpy(&table, bytes.data(), bytes.size());
    // Room for the header alone: struct_size and api_minor may be written, while the bytes from
    // offset 8 on must keep their 0xAB.
    table.struct_size = 8;
    // Leaves a text behind, so that the empty error checked further down proves a successful
    // getter clears it.
    PluginErrorState::FailCreate(4, "earlier failure");

    EXPECT_EQ(Getter(&table), 0);
    // The plug-in reports its full size of 144, not the 8 bytes it copied, so the host can tell
    // how large the plug-in's own table is.
    EXPECT_EQ(table.struct_size, 144u);
    EXPECT_EQ(table.api_minor, 2u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(&table) + 8, bytes.data() + 8,
                          bytes.size() - 8),
              0);
    EXPECT_STREQ(PluginErrorState::CreateError(), "");

    CamPluginApiV1 full{};
    // A host may declare more than the plug-in has. The copy must stop at the plug-in's 144 bytes,
    // which is also all the room that this object really offers.
    full.struct_size = 1000;
    EXPECT_EQ(Getter(&full), 0);
    EXPECT_EQ(full.struct_size, 144u);
    EXPECT_EQ(full.set_log, &tarnwatch::plugin::V1SetLog);
}

TEST(PluginErrorState, KeepsTheCreationErrorPerThread) {
    // FailCreate hands back the status it was given, so a caller can record a failure and return
    // it in one expression.
    EXPECT_EQ(PluginErrorState::FailCreate(1, "invalid open arguments"), 1u);
    std::string seen_elsewhere = "unset";
    // The join comes before the string is read, so the two threads need no lock around
    // seen_elsewhere.
    std::thread([&] {
        seen_elsewhere = PluginErrorState::CreateError();
        PluginErrorState::FailCreate(6, "other thread");
    }).join();
    // A new thread starts with an empty text although this one has already failed, and the failure
    // it records itself does not show up here afterwards.
    EXPECT_EQ(seen_elsewhere, "");
    EXPECT_STREQ(PluginErrorState::CreateError(), "invalid open arguments");
    PluginErrorState::ClearCreate();
    EXPECT_STREQ(PluginErrorState::CreateError(), "");
}

TEST(PluginErrorState, HoldsTheLastFailureOfAContext) {
    PluginErrorState state;
    EXPECT_STREQ(state.LastError(), "");
    EXPECT_EQ(state.Fail(4, "failed to open"), 4u);
    // A later failure replaces the earlier text. Nothing is queued, so a caller has to read
    // LastError before the next failing call.
    EXPECT_EQ(state.Fail(3, "camera is already running"), 3u);
    EXPECT_STREQ(state.LastError(), "camera is already running");
    state.Clear();
    EXPECT_STREQ(state.LastError(), "");
}

// Has no std::exception base and therefore no what(), which forces the guard to use its fallback
// text.
struct NotAStdException {};

TEST(GuardOperation, TurnsEscapingExceptionsIntoStatusSix) {
    PluginErrorState state;
    // The guard does not know where errors are kept. It calls this recorder with a status and a
    // text, and here that ends in state.Fail.
    auto record = [&](std::uint32_t status, const char* text) { return state.Fail(status, text); };
    EXPECT_EQ(tarnwatch::plugin::GuardOperation(record, "unknown open exception", [] { return 0; }),
              0);
    // A status returned in the normal way passes through unchanged, and the text the operation
    // recorded itself is not overwritten by the fallback.
    EXPECT_EQ(
        tarnwatch::plugin::GuardOperation(record, "unknown open exception",
                                          [&] { return state.Fail(1, "invalid open arguments"); }),
        1);
    EXPECT_STREQ(state.LastError(), "invalid open arguments");
    // For a std::exception the text of what() is recorded, not the fallback.
    EXPECT_EQ(tarnwatch::plugin::GuardOperation(
                  record, "unknown open exception",
                  []() -> int { throw std::runtime_error("device vanished"); }),
              6);
    EXPECT_STREQ(state.LastError(), "device vanished");
    EXPECT_EQ(tarnwatch::plugin::GuardOperation(record, "unknown open exception",
                                                []() -> int { throw NotAStdException{}; }),
              6);
    EXPECT_STREQ(state.LastError(), "unknown open exception");

    // Recording can fail too, for example when memory runs out while a text is stored. That second
    // exception must not escape either, so the guard still returns 6.
    auto failing_record = [](std::uint32_t, const char*) -> std::uint32_t {
        throw std::bad_alloc();
    };
    EXPECT_EQ(
        tarnwatch::plugin::GuardOperation(failing_record, "fallback", []() -> int { throw 1; }), 6);

    // There is no return value to carry a status here, so the recorded text is the one trace of
    // the failure.
    tarnwatch::plugin::GuardVoidOperation(record, "unknown stop exception",
                                          [] { throw NotAStdException{}; });
    EXPECT_STREQ(state.LastError(), "unknown stop exception");
}

// The starting values differ from those the test expects after a message, so a callback that did
// not run is noticed.
struct Received {
    void* user = nullptr;
    int level = -1;
    std::string text;
    int calls = 0;
};

void Receive(void* user, std::int32_t level, const char* text) {
    auto* received = static_cast<Received*>(user);
    received->user = user;
    received->level = level;
    // The text is copied into a string, so the checks do not depend on the pointer staying valid
    // after the callback returns.
    received->text = text;
    ++received->calls;
}

TEST(Plog, PassesFormattedMessagesCutTo511Bytes) {
    Received received;
    // Sent before a callback is installed, and missing from the count at the end. This relies on
    // no other test in the program leaving a callback behind.
    tarnwatch::plugin::plog(2, "%s", "dropped: no callback yet");
    tarnwatch::plugin::V1SetLog(Receive, &received);
    tarnwatch::plugin::plog(3, "[cam_devnode] reopen in %d s: %s", 5, "/dev/video0");
    EXPECT_EQ(received.user, &received);
    EXPECT_EQ(received.level, 3);
    EXPECT_EQ(received.text, "[cam_devnode] reopen in 5 s: /dev/video0");

    const std::string long_text(600, 'm');
    tarnwatch::plugin::plog(1, "%s", long_text.c_str());
    // Of the 600 characters 511 arrive, which with the terminating zero makes 512 bytes. The rest
    // is cut without an error.
    EXPECT_EQ(received.text, long_text.substr(0, 511));

    // The callback outlives this test unless it is removed, and it would then write into a
    // Received object that no longer exists.
    tarnwatch::plugin::V1SetLog(nullptr, nullptr);
    tarnwatch::plugin::plog(4, "%s", "silenced");
    // Four messages were sent, and the two between installing and removing the callback arrived.
    EXPECT_EQ(received.calls, 2);
}

TEST(ReconnectionBackoff, WaitsLongerAfterEachFailedAttempt) {
    tw::ReconnectionBackoff backoff;
    // The delay climbs through 2, 5, 10 and 30 to 60 seconds and stays there. Reset returns to the
    // first step, so the next two delays are 2 and 5 again.
    for (int expected : {2, 5, 10, 30, 60, 60, 60})
        EXPECT_EQ(backoff.NextDelay().count(), expected);
    backoff.Reset();
    EXPECT_EQ(backoff.NextDelay().count(), 2);
    EXPECT_EQ(backoff.NextDelay().count(), 5);
}

TEST(ReconnectionBackoff, WaitEndsSoonAfterThePredicateTurnsFalse) {
    // The stopper thread writes these two while the main thread waits, so both are atomic.
    std::atomic<bool> running{true};
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The time is stored before the flag falls, so the measured span covers the whole reaction
        // of the wait and cannot leave out its beginning.
        stopped_at = Clock::now().time_since_epoch().count();
        running = false;
    });
    const bool completed = tw::ReconnectionBackoff::WaitWhile(std::chrono::seconds(60),
                                                              [&] { return running.load(); });
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_FALSE(completed);
    // The 250 ms slices are counted by WaitIsNotShortenedBySignals; here it
    // is enough that the 60 s wait ends far sooner, with room for a loaded
    // machine.
    const auto after_stop = ended - Clock::time_point(Clock::duration(stopped_at.load()));
    EXPECT_LT(after_stop, std::chrono::seconds(2));
}

TEST(ReconnectionBackoff, WaitIsNotShortenedBySignals) {
    struct sigaction action {};
    // The handler does nothing but has to exist: the default action of SIGUSR1 ends the process. A
    // handled signal still interrupts a blocking sleep, which is the disturbance this test wants.
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Taken in the waiting thread. Calling pthread_self inside the lambda would make the signaller
    // interrupt itself instead.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    int checks = 0;
    const auto start = Clock::now();
    const bool completed = tw::ReconnectionBackoff::WaitWhile(std::chrono::seconds(1), [&] {
        ++checks;
        return true;
    });
    const auto waited = Clock::now() - start;
    // The signaller is stopped and joined before the old handler returns. In the other order a
    // late SIGUSR1 could meet the default action and end the test program.
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(completed);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_EQ(checks, 4);  // before each 250 ms slice, not after the last
}

TEST(ReconnectionBackoff, WaitStopsAtOnceWhenThePredicateIsFalse) {
    int checks = 0;
    EXPECT_FALSE(tw::ReconnectionBackoff::WaitWhile(std::chrono::seconds(60), [&] {
        ++checks;
        return false;
    }));
    // One check and no 60 s delay show that the predicate is asked before the first sleep.
    EXPECT_EQ(checks, 1);
    // A wait of zero seconds counts as completed, not as stopped.
    EXPECT_TRUE(tw::ReconnectionBackoff::WaitWhile(std::chrono::seconds(0), [] { return true; }));
}

// The host finds the values a plug-in filled a reason's format with, so that
// it can fill the translated format with them; a text of other words is no
// reason of that format.
TEST(CaptureReason, GivesBackTheValuesAFormatWasFilledWith) {
    using tarnwatch::plugin::FillReason;
    using tarnwatch::plugin::MatchReason;
    using Values = std::vector<std::string>;
    // An empty list and no list mean different things: Values{} is a match with nothing to fill
    // in, std::nullopt is no match at all.
    struct Case {
        const char* name;
        const char* format;
        std::string text;
        std::optional<Values> values;
    };
    // In "a; b; next attempt in 2 s" the cause contains the separator too, so the match has to run
    // up to the last "; " and give "a; b" and "2". Numbers come back as text, and trailing words
    // such as " reached" make the match fail.
    const Case cases[] = {
        {"cause and delay", tarnwatch::plugin::kReasonNextAttempt,
         "Connection refused; next attempt in 10 s", Values{"Connection refused", "10"}},
        {"a cause with the separator in it", tarnwatch::plugin::kReasonNextAttempt,
         "a; b; next attempt in 2 s", Values{"a; b", "2"}},
        {"an empty cause", tarnwatch::plugin::kReasonOpenFailed,
         "failed to open video source: ", Values{""}},
        {"number first", tarnwatch::plugin::kReasonReadErrors,
         "31 read errors in a row: End of file", Values{"31", "End of file"}},
        {"no words to fill", tarnwatch::plugin::kReasonEndOfFile, "end of file", Values{}},
        {"no number where one belongs", tarnwatch::plugin::kReasonNoAnswer,
         "no answer within a while", std::nullopt},
        {"more after the format", tarnwatch::plugin::kReasonEndOfFile, "end of file reached",
         std::nullopt},
        {"other words", tarnwatch::plugin::kReasonReopening, "Connection refused", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MatchReason(c.format, c.text), c.values);
        if (c.values) {
            // Filling the format with the values found must give the same text back. Cases without
            // a match have no values to fill in.
            EXPECT_EQ(FillReason(c.format, *c.values), c.text);
        }
    }
    EXPECT_EQ(FillReason(tarnwatch::plugin::kReasonNextAttempt, {"lost"}),
              "lost; next attempt in %d s")
        << "a placeholder without a value stays";
}

}  // namespace
