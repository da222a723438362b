// A thread whose end can be awaited with a time limit, for the shell's own
// threads (camera start-up, event consumer, shutdown helpers): the shutdown
// waits for each only until its share of the shutdown's time is over, and a
// thread still running then (stuck in a plug-in, say) is named in the log
// and left behind, detached, rather than waited for. What the body holds
// (shared pointers it copied) stays alive with it; the shell then keeps
// everything else it may reach (the recalibration service, the plug-in
// libraries) and ends the process without destroying them.
//
// Threading: one owner thread calls the member functions; the body runs on
// the new thread. LeftBehindThreads is safe anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class WatchedThread {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts `body` on a new thread. Throws what std::thread throws.
    WatchedThread(std::string name, std::function<void()> body);
    // A thread still running here is left behind (logged); one that ended
    // is joined.
    ~WatchedThread();
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;

    const std::string& name() const { return name_; }
    // The body has returned (or thrown; an exception is logged).
    bool Ended() const;
    // Waits until the body has returned or `deadline` passed; joins and
    // returns true in the first case, returns false (the thread still
    // running, still owned) in the second.
    bool JoinUntil(Clock::time_point deadline);
    // Waits for the body without a limit. Throws what join throws.
    void Join();
    // Detaches a thread that has not ended, with the warning "Shutdown:
    // <name> is still busy after <waited> ms; leaving it behind", and counts
    // it in LeftBehindThreads. Joins one that has ended instead.
    void LeaveBehind(std::chrono::milliseconds waited);

  private:
    struct Done;
    std::string name_;
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

// Threads the shell left behind since the program started.
std::size_t LeftBehindThreads();
