/*
 * Runs a body on a thread and records its end in a block that both sides own. The owner waits on
 * that record, because std::thread has no join with a time limit, and joins once it is set. A
 * thread given up is detached and added to a program-wide count.
 */
#include "watched_thread.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace {

std::atomic<std::size_t> left_behind{0};

}  // namespace

// Shared with the thread, so that a thread left behind can still say it ended.
struct WatchedThread::Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

WatchedThread::WatchedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
    // Captures copies and not `this`, so a detached thread can finish after its WatchedThread is
    // gone. Both handlers are needed: an exception leaving a thread's function ends the process.
    thread_ = std::thread([done = done_, name = name_, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            spdlog::error("{} failed: {}", name, e.what());
        } catch (...) {
            spdlog::error("{} failed", name);
        }
        {
            std::lock_guard lock(done->mutex);
            done->ended = true;
        }
        done->changed.notify_all();
    });
}

WatchedThread::~WatchedThread() {
    if (thread_.joinable()) LeaveBehind(std::chrono::milliseconds(0));
}

bool WatchedThread::Ended() const {
    std::lock_guard lock(done_->mutex);
    return done_->ended;
}

bool WatchedThread::JoinUntil(Clock::time_point deadline) {
    {
        std::unique_lock lock(done_->mutex);
        if (!done_->changed.wait_until(lock, deadline, [this] { return done_->ended; }))
            return false;
    }
    // The lock is released by now, and the body has ended, so this join is short.
    if (thread_.joinable()) thread_.join();
    return true;
}

void WatchedThread::Join() {
    if (thread_.joinable()) thread_.join();
}

void WatchedThread::LeaveBehind(std::chrono::milliseconds waited) {
    if (!thread_.joinable()) return;
    if (Ended()) {
        thread_.join();
        return;
    }
    spdlog::warn("Shutdown: {} is still busy after {} ms; leaving it behind", name_,
                 waited.count());
    thread_.detach();
    left_behind.fetch_add(1);
}

std::size_t LeftBehindThreads() {
    return left_behind.load();
}
