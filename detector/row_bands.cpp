#include "row_bands.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::motion {

namespace {

// More helpers gain little: the image operations are short and share the
// memory bus, and the decoder that feeds a file scan wants cores too.
constexpr std::size_t kMostHelpers = 3;

struct Job {
    std::size_t rows = 0;
    std::size_t bands = 0;
    BandWork work = nullptr;
    void* context = nullptr;
    // Both under the pool's lock.
    std::size_t claimed = 0;
    std::size_t unfinished = 0;

    void Run(std::size_t band) const {
        work(context, band, BandStart(rows, bands, band), BandStart(rows, bands, band + 1));
    }
};

class Pool {
  public:
    static Pool& Instance() {
        static Pool pool;
        return pool;
    }

    std::size_t Helpers() const { return helpers_.size(); }

    void Run(Job& job) {
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        for (std::size_t i = 1; i < job.bands && i <= helpers_.size(); ++i) work_.notify_one();
        std::size_t band = 0;
        while (Claim(job, band)) {
            lock.unlock();
            job.Run(band);
            lock.lock();
            --job.unfinished;
        }
        // A helper that took a band may still be on it; it lets go of the
        // job before the lock that wakes this thread.
        done_.wait(lock, [&] { return job.unfinished == 0; });
    }

  private:
    Pool() {
        const std::size_t cores = std::thread::hardware_concurrency();
        const std::size_t helpers = std::min(cores > 1 ? cores - 1 : 0, kMostHelpers);
        for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Help(); });
    }

    ~Pool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& helper : helpers_) helper.join();
    }

    // Under the lock: the next band of `job`, if one is left; a job leaves
    // the queue with its last band, so no helper finds it afterwards.
    bool Claim(Job& job, std::size_t& band) {
        if (job.claimed == job.bands) return false;
        band = job.claimed++;
        if (job.claimed == job.bands) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        return true;
    }

    void Help() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Job& job = *queue_.front();
            std::size_t band = 0;
            Claim(job, band);
            lock.unlock();
            job.Run(band);
            lock.lock();
            if (--job.unfinished == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // helpers wait here for bands
    std::condition_variable done_;  // callers wait here for their last bands
    std::deque<Job*> queue_;        // jobs with bands nobody took yet, oldest first
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace

std::size_t RowBandThreads() {
    return Pool::Instance().Helpers() + 1;
}

std::size_t BandsFor(std::size_t rows, std::size_t min_rows, std::size_t wanted) {
    const std::size_t bands = wanted > 0 ? wanted : RowBandThreads();
    return std::max<std::size_t>(std::min(bands, rows / std::max<std::size_t>(min_rows, 1)), 1);
}

void RunRowBands(std::size_t rows, std::size_t bands, BandWork work, void* context) {
    if (rows == 0) return;
    bands = std::max<std::size_t>(std::min(bands, rows), 1);
    if (bands == 1) {
        work(context, 0, 0, rows);
        return;
    }
    if (Pool::Instance().Helpers() == 0) {
        for (std::size_t band = 0; band < bands; ++band)
            work(context, band, BandStart(rows, bands, band), BandStart(rows, bands, band + 1));
        return;
    }
    Job job;
    job.rows = rows;
    job.bands = bands;
    job.work = work;
    job.context = context;
    job.unfinished = bands;
    Pool::Instance().Run(job);
}

}  // namespace tw::motion
