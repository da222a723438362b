// The pages' questions off the window's thread: an answer arrives and is
// taken once, only the latest question of a query is answered, a question
// that throws still answers, and stopping drops what has not started.
#include "app/page_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Collects until an answer arrives; false after ten seconds.
template <class T>
bool Await(tw::PageQuery<T>& query) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!query.Collect()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds the worker inside a question until Open.
class Gate {
  public:
    void Wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void AwaitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(PageQuery, AnAnswerArrivesOffTheAskingThreadAndIsTakenOnce) {
    tw::PageQuery<std::string> query;
    EXPECT_FALSE(query.Pending());
    EXPECT_FALSE(query.Answered());
    const std::thread::id asking = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    query.Ask([&] {
        elsewhere = std::this_thread::get_id() != asking;
        return std::string("seven");
    });
    EXPECT_TRUE(query.Pending());
    ASSERT_TRUE(Await(query));
    EXPECT_TRUE(elsewhere.load());
    EXPECT_FALSE(query.Pending());
    EXPECT_TRUE(query.Answered());
    EXPECT_EQ(query.Answer(), "seven");
    EXPECT_FALSE(query.Collect()) << "an answer is taken once";
}

TEST(PageQuery, OnlyTheLatestQuestionIsAnswered) {
    Gate gate;
    tw::PageQuery<int> query;
    std::atomic<int> ran{0};
    query.Ask([&] {
        ++ran;
        gate.Wait();
        return 1;
    });
    gate.AwaitEntered();
    query.Ask([&] {
        ++ran;
        return 2;
    });
    query.Ask([&] {
        ++ran;
        return 3;
    });
    gate.Open();
    ASSERT_TRUE(Await(query));
    EXPECT_EQ(query.Answer(), 3);
    EXPECT_EQ(ran.load(), 2) << "the question asked while another ran was skipped";
    EXPECT_FALSE(query.Collect()) << "the running question's answer was dropped";
}

TEST(PageQuery, AQuestionThatThrowsIsLoggedAndAnswersTheEmptyValue) {
    tw::test::LogCapture log;
    tw::PageQuery<std::vector<int>> query;
    query.Ask([]() -> std::vector<int> { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(Await(query));
    EXPECT_TRUE(query.Answer().empty());
    EXPECT_TRUE(log.Contains("disk on fire")) << log.Text();
}

TEST(PageQuery, StoppingWaitsForTheRunningQuestionAndDropsTheRest) {
    Gate gate;
    tw::PageQuery<int> running;
    tw::PageQuery<int> queued;
    std::atomic<bool> finished{false};
    std::atomic<bool> queued_ran{false};
    running.Ask([&] {
        gate.Wait();
        finished = true;
        return 1;
    });
    queued.Ask([&] {
        queued_ran = true;
        return 2;
    });
    gate.AwaitEntered();
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.Open();
    });
    tw::StopPageQueries();
    opener.join();
    EXPECT_TRUE(finished.load()) << "stopping returned before the running question ended";
    EXPECT_FALSE(queued_ran.load());

    tw::PageQuery<int> later;
    later.Ask([] { return 4; });
    ASSERT_TRUE(Await(later)) << "a question after the stop starts the worker again";
    EXPECT_EQ(later.Answer(), 4);
}

}  // namespace
