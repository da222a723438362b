// The pages' questions off the window's thread: an answer arrives and is
// taken once, only the latest question of a query is answered, a question
// that throws still answers, and stopping drops what has not started.
#include "app/page_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// Keeps every thread of the worker inside a question until Open; gone, it
// has seen both questions end.
class BusyWorker {
  public:
    BusyWorker() {
        for (int i = 0; i < kThreads; ++i) {
            queries_[i].Ask([this, i] {
                gates_[i].Wait();
                ++ended_;
                return 0;
            });
        }
        for (Gate& gate : gates_) gate.AwaitEntered();
    }
    ~BusyWorker() {
        Open();
        for (tw::PageQuery<int>& query : queries_) EXPECT_TRUE(Await(query));
    }
    void Open() {
        for (Gate& gate : gates_) gate.Open();
    }
    int Ended() const { return ended_.load(); }

  private:
    std::atomic<int> ended_{0};
    static constexpr int kThreads = 2;
    Gate gates_[kThreads];
    tw::PageQuery<int> queries_[kThreads];
};

TEST(PageQuery, OnlyTheLatestQuestionIsAnswered) {
    tw::PageQuery<int> query;
    std::atomic<int> ran{0};
    {
        BusyWorker busy;
        for (int answer : {1, 2, 3}) {
            query.Ask([&ran, answer] {
                ++ran;
                return answer;
            });
        }
        busy.Open();
        ASSERT_TRUE(Await(query));
    }
    EXPECT_EQ(query.Answer(), 3);
    EXPECT_EQ(ran.load(), 1) << "the questions asked before it were skipped";

    // A question that is already running when the next one is asked runs to
    // its end, and its answer is dropped.
    Gate gate;
    query.Ask([&] {
        gate.Wait();
        return 4;
    });
    gate.AwaitEntered();
    query.Ask([] { return 5; });
    gate.Open();
    ASSERT_TRUE(Await(query));
    EXPECT_EQ(query.Answer(), 5);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(query.Collect());
}

TEST(PageQuery, AQuestionThatThrowsIsLoggedAndAnswersTheEmptyValue) {
    tw::test::LogCapture log;
    tw::PageQuery<std::vector<int>> query;
    query.Ask([]() -> std::vector<int> { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(Await(query));
    EXPECT_TRUE(query.Answer().empty());
    EXPECT_TRUE(log.Contains("disk on fire")) << log.Text();
}

TEST(PageQuery, StoppingWaitsForTheRunningQuestionsAndDropsTheRest) {
    auto busy = std::make_unique<BusyWorker>();
    tw::PageQuery<int> queued;
    std::atomic<bool> queued_ran{false};
    queued.Ask([&] {
        queued_ran = true;
        return 2;
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        busy->Open();
    });
    tw::StopPageQueries();
    opener.join();
    EXPECT_EQ(busy->Ended(), 2) << "stopping returned before the running questions ended";
    EXPECT_FALSE(queued_ran.load());
    busy.reset();

    tw::PageQuery<int> later;
    later.Ask([] { return 4; });
    ASSERT_TRUE(Await(later)) << "a question after the stop starts the worker again";
    EXPECT_EQ(later.Answer(), 4);
}

}  // namespace
