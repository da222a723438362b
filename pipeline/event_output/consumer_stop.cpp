/*
 * Decides for each meteor whether its files can still be written before a deadline, and counts
 * those given up. held_ carries the state between calls: Take sets kTaken, BeginFiles moves on to
 * kWriting and Done returns to kNone, while kNamed marks a held meteor already given up, so that
 * it is not counted twice. Done also turns each finished save into a sample for later estimates.
 * The public methods lock mutex_; the helpers ending in Locked expect it held, and since it is not
 * recursive they must not call the public ones.
 */
#include "consumer_stop.h"

#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "meteor_name.h"

namespace {

using Clock = EventConsumerStop::Clock;
using std::chrono::milliseconds;

// The saves the estimate reads, of each kind: enough to ride over slow saves
// among quick ones, few enough to follow a machine that got busy.
constexpr std::size_t kSamplesKept = 8;
// The estimate starts from the quickest save: another meteor's files, or a
// moment's load, may make the next one slower.
constexpr double kEstimateMargin = 1.5;
// Before any save was measured.
constexpr std::chrono::seconds kUnmeasuredSave{1};

// The product is computed in double and cut to whole clock ticks: 1 s scaled by 1.5 gives 1.5 s.
Clock::duration Scaled(Clock::duration duration, double factor) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
        static_cast<double>(duration.count()) * factor));
}

// The value means something only as a difference between two readings on the same thread. It is
// zero when the clock cannot be read.
Clock::duration ThisThreadCpuTime() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return Clock::duration{0};
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                       std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

EventConsumerStop::EventConsumerStop()
    : EventConsumerStop(Clocks{[] { return Clock::now(); }, ThisThreadCpuTime}) {}

EventConsumerStop::EventConsumerStop(Clocks clocks) : clocks_(std::move(clocks)) {}

void EventConsumerStop::SetDeadline(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!deadline_) deadline_ = deadline;
}

bool EventConsumerStop::Take(const std::shared_ptr<const Simd::Motion::Meteor>& meteor) {
    if (meteor == nullptr) return false;
    std::lock_guard lock(mutex_);
    // The held fields are filled before the check because FitsLocked reads the frame count and,
    // for its log line, the meteor.
    held_meteor_ = meteor;
    held_frames_ = meteor->frames.size();
    held_ = Held::kTaken;
    if (!ended_ && FitsLocked(clocks_.now())) return true;
    GiveUpLocked(*meteor);
    held_ = Held::kNone;
    held_meteor_.reset();
    return false;
}

bool EventConsumerStop::BeginFiles() {
    std::lock_guard lock(mutex_);
    if (held_ != Held::kTaken) return false;
    const Clock::time_point now = clocks_.now();
    // Time has passed since Take, and the deadline may have been set in between, so the check is
    // made again.
    if (!FitsLocked(now)) {
        GiveUpLocked(*held_meteor_);
        // The meteor stays held until Done, but End acts only on kTaken and kWriting and so does
        // not name it again.
        held_ = Held::kNamed;
        return false;
    }
    held_ = Held::kWriting;
    files_began_ = now;
    processor_began_ = clocks_.thread_cpu();
    // Noted at the start, because the deadline may be set while the files are being written; such
    // a save still belongs to before_stop_.
    began_in_stop_ = deadline_.has_value();
    return true;
}

void EventConsumerStop::Done() {
    std::lock_guard lock(mutex_);
    // Only a save that was begun has valid start readings; a meteor given up earlier leaves no
    // sample.
    if (held_ == Held::kWriting) {
        std::deque<Sample>& kept = began_in_stop_ ? in_stop_ : before_stop_;
        kept.push_back(
            {clocks_.now() - files_began_, clocks_.thread_cpu() - processor_began_, held_frames_});
        if (kept.size() > kSamplesKept) kept.pop_front();
    }
    held_ = Held::kNone;
    held_meteor_.reset();
}

void EventConsumerStop::End() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (held_ == Held::kTaken) {
        GiveUpLocked(*held_meteor_);
        held_ = Held::kNamed;
    } else if (held_ == Held::kWriting) {
        spdlog::warn(
            "Meteor {} was still being saved when the stop ended: the next start keeps its event "
            "if every file is whole and removes it otherwise, unless its files lie outside the "
            "folders events are saved in (a file detection's folder elsewhere) or no disk had room "
            "for its note: then they stay as they are",
            MeteorName(*held_meteor_));
        // The state stays kWriting, so the consumer can finish and call Done as usual. This meteor
        // is not added to not_saved_.
        ++still_saving_;
    }
}

void EventConsumerStop::GiveUp(const Simd::Motion::Meteor& meteor) {
    std::lock_guard lock(mutex_);
    GiveUpLocked(meteor);
}

std::size_t EventConsumerStop::NotSaved() const {
    std::lock_guard lock(mutex_);
    return not_saved_;
}

std::size_t EventConsumerStop::StillSaving() const {
    std::lock_guard lock(mutex_);
    return still_saving_;
}

// For 30 frames, a save of 10 frames in 2 s is scaled by 3 to 6 s, while one of 60 frames in 4 s
// stays at 4 s because the ratio is never below 1. The quickest, 4 s, times the margin gives 6 s.
// Without samples the result is 1.5 s.
Clock::duration EventConsumerStop::EstimateLocked(std::size_t frames) const {
    const bool stop_measured = !in_stop_.empty();
    const std::deque<Sample>& samples = stop_measured ? in_stop_ : before_stop_;
    if (samples.empty()) return Scaled(kUnmeasuredSave, kEstimateMargin);
    Clock::duration quickest = Clock::duration::max();
    for (const Sample& sample : samples) {
        // A sample without frames counts as one frame, which avoids a division by zero.
        const double ratio = static_cast<double>(frames) /
                             static_cast<double>(std::max<std::size_t>(1, sample.frames));
        const Clock::duration took = stop_measured ? sample.took : sample.processor;
        quickest = std::min(quickest, Scaled(took, std::max(1.0, ratio)));
    }
    return Scaled(quickest, kEstimateMargin);
}

bool EventConsumerStop::FitsLocked(Clock::time_point now) const {
    // Until a deadline is set everything fits, so the estimate costs nothing in normal running.
    if (!deadline_) return true;
    const Clock::duration estimate = EstimateLocked(held_frames_);
    // Ending exactly at the deadline still fits. Once the deadline has passed, the time left in
    // the log line is negative.
    if (now + estimate <= *deadline_) return true;
    spdlog::info("Meteor {} would take about {} ms to save; the stop has {} ms left",
                 MeteorName(*held_meteor_),
                 std::chrono::duration_cast<milliseconds>(estimate).count(),
                 std::chrono::duration_cast<milliseconds>(*deadline_ - now).count());
    return false;
}

void EventConsumerStop::GiveUpLocked(const Simd::Motion::Meteor& meteor) {
    LogMeteorNotSaved(meteor, kNoTime);
    ++not_saved_;
}
