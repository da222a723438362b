// Questions the pages ask off the window's thread. A page hands a question
// (a function that reads the database, or computes from what it read, and
// returns the answer) to PageQuery::Ask, keeps drawing and shows that the
// answer is coming while Pending(), and takes the answer with Collect once it
// has arrived. Every page's questions run on one small worker (two threads,
// taking the questions in the order they were asked), so the window never
// waits on the database, on db_mtx or on a long computation.
//
// Threading: a PageQuery belongs to one thread (the window's), which asks
// and collects; the question runs on the worker, so it takes by value what
// it needs and must not touch the page's state. A question reports its own
// failures (RunDatabaseCall); one that throws is logged and answers a
// default-constructed T. StopPageQueries (shutdown) drops the questions not
// yet started and waits for the running one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/repeated_failure_log.h"

namespace tw {

namespace page_query_detail {
// Queues one job on the worker, starting the worker when none runs.
void Submit(std::function<void()> job);
// Logs a question that threw; the pages ask again on every refresh, so a
// question that keeps throwing is logged as one repeated failure of its
// query's `failures`, whose end ReportAnsweredQuestion logs. Each query
// keeps its own record: another query's answer never ends its failure.
void ReportThrownQuestion(RepeatedFailureLog& failures, const char* what);
void ReportAnsweredQuestion(RepeatedFailureLog& failures);
}  // namespace page_query_detail

// Drops the questions that have not started and returns once the running
// one has ended. A later Ask starts the worker again. Not from a question.
void StopPageQueries();

// A fault for tests: the worker holds db_mtx for `delay` before each
// question, as a slow query over a large database would. Zero (the start
// value) for none.
void SetPageQueryDelayForTesting(std::chrono::milliseconds delay);

template <class T>
class PageQuery {
  public:
    // Asks `question` on the worker. Only the latest question's answer
    // arrives: an earlier one of this query that has not started is skipped,
    // and the answer of one already running is dropped.
    void Ask(std::function<T()> question) {
        const std::uint64_t asked = ++shared_->latest;
        pending_ = true;
        page_query_detail::Submit([shared = shared_, asked, question = std::move(question)] {
            if (shared->latest.load() != asked) return;
            T answer{};
            try {
                answer = question();
                page_query_detail::ReportAnsweredQuestion(shared->failures);
            } catch (const std::exception& e) {
                page_query_detail::ReportThrownQuestion(shared->failures, e.what());
            } catch (...) {
                page_query_detail::ReportThrownQuestion(shared->failures, "unknown error");
            }
            std::lock_guard lock(shared->mutex);
            if (shared->latest.load() == asked) shared->arrived = std::move(answer);
        });
    }

    // Takes the latest question's answer when it has arrived; true then.
    // Called before drawing what the answer shows.
    bool Collect() {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->arrived) return false;
        answer_ = std::move(*shared_->arrived);
        shared_->arrived.reset();
        pending_ = false;
        answered_ = true;
        return true;
    }

    // Asked, and the answer not collected yet.
    bool Pending() const { return pending_; }
    // An answer was collected at least once.
    bool Answered() const { return answered_; }
    // The last answer collected; T{} before the first.
    const T& Answer() const { return answer_; }
    T& Answer() { return answer_; }

  private:
    // What the question's job shares with the page; it outlives either.
    struct Shared {
        std::atomic<std::uint64_t> latest{0};
        std::mutex mutex;
        std::optional<T> arrived;
        RepeatedFailureLog failures;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    T answer_{};
    bool pending_ = false;
    bool answered_ = false;
};

}  // namespace tw
