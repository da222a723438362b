#include "page_query.h"

#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/repeated_failure_log.h"
#include "shell_globals.h"

namespace tw {
namespace {

std::atomic<std::int64_t> g_delay_ms{0};

// Two threads: a long computation over one answer (the radiant plot of a
// year of meteors) then never holds up the other pages' questions, while the
// database calls, each under db_mtx, still take turns.
constexpr std::size_t kWorkerThreads = 2;

// The threads the pages' questions run on, taken in the order asked.
class PageQueryWorker {
  public:
    ~PageQueryWorker() { Stop(); }

    void Submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) {
            stopping_ = false;
            for (std::size_t i = 0; i < kWorkerThreads; ++i)
                threads_.emplace_back(&PageQueryWorker::Run, this);
        }
        jobs_.push_back(std::move(job));
        wake_.notify_one();
    }

    void Stop() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            running.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread& thread : running) thread.join();
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (const std::int64_t delay_ms = g_delay_ms.load(); delay_ms > 0) {
                std::lock_guard lock(db_mtx);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

PageQueryWorker& Worker() {
    static PageQueryWorker worker;
    return worker;
}

}  // namespace

namespace page_query_detail {

void Submit(std::function<void()> job) {
    Worker().Submit(std::move(job));
}

namespace {

constexpr const char* kQuestions = "A page's question";

}  // namespace

void ReportThrownQuestion(RepeatedFailureLog& failures, const char* what) {
    failures.Failed(kQuestions, std::string(kQuestions) + " failed: " + what);
}

void ReportAnsweredQuestion(RepeatedFailureLog& failures) {
    failures.Succeeded(kQuestions);
}

}  // namespace page_query_detail

void StopPageQueries() {
    Worker().Stop();
}

void SetPageQueryDelayForTesting(std::chrono::milliseconds delay) {
    g_delay_ms.store(delay.count());
}

}  // namespace tw
