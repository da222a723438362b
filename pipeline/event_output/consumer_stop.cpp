#include "consumer_stop.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "meteor_name.h"

namespace {

using Clock = EventConsumerStop::Clock;

// The recent saves the estimate reads: enough to ride over one quick save
// among slow ones, few enough to follow a machine that got busy.
constexpr std::size_t kSamplesKept = 8;
// A save at a stop may be slower than the ones before it (the stop's own
// work competes for the machine).
constexpr double kEstimateMargin = 1.5;
// Before any save was measured.
constexpr std::chrono::seconds kUnmeasuredSave{1};

Clock::duration Scaled(Clock::duration duration, double factor) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
        static_cast<double>(duration.count()) * factor));
}

}  // namespace

void EventConsumerStop::SetDeadline(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!deadline_) deadline_ = deadline;
}

bool EventConsumerStop::Take(const std::shared_ptr<const Simd::Motion::Meteor>& meteor) {
    if (meteor == nullptr) return false;
    std::lock_guard lock(mutex_);
    held_meteor_ = meteor;
    held_frames_ = meteor->frames.size();
    held_ = Held::kTaken;
    if (!ended_ && FitsLocked(held_frames_, Clock::now())) return true;
    GiveUpLocked(*meteor);
    held_ = Held::kNone;
    held_meteor_.reset();
    return false;
}

bool EventConsumerStop::BeginFiles() {
    std::lock_guard lock(mutex_);
    if (held_ != Held::kTaken) return false;
    const Clock::time_point now = Clock::now();
    if (!FitsLocked(held_frames_, now)) {
        GiveUpLocked(*held_meteor_);
        held_ = Held::kNamed;
        return false;
    }
    held_ = Held::kWriting;
    files_began_ = now;
    return true;
}

void EventConsumerStop::Done() {
    std::lock_guard lock(mutex_);
    if (held_ == Held::kWriting) {
        samples_.push_back({Clock::now() - files_began_, held_frames_});
        if (samples_.size() > kSamplesKept) samples_.pop_front();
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

Clock::duration EventConsumerStop::SaveEstimate(std::size_t frames) const {
    std::lock_guard lock(mutex_);
    return EstimateLocked(frames);
}

Clock::duration EventConsumerStop::EstimateLocked(std::size_t frames) const {
    if (samples_.empty()) return Scaled(kUnmeasuredSave, kEstimateMargin);
    Clock::duration longest{0};
    for (const Sample& sample : samples_) {
        const double ratio = static_cast<double>(frames) /
                             static_cast<double>(std::max<std::size_t>(1, sample.frames));
        longest = std::max(longest, Scaled(sample.took, std::max(1.0, ratio)));
    }
    return Scaled(longest, kEstimateMargin);
}

bool EventConsumerStop::FitsLocked(std::size_t frames, Clock::time_point now) const {
    return !deadline_ || now + EstimateLocked(frames) <= *deadline_;
}

void EventConsumerStop::GiveUpLocked(const Simd::Motion::Meteor& meteor) {
    LogMeteorNotSaved(meteor, kNoTime);
    ++not_saved_;
}
