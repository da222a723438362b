// The event consumer's end at a stop that must be over in time. The shutdown
// gives the consumer a deadline as soon as it begins; from then on the
// consumer begins no event's files that could not be whole by then, judged by
// how long its recent saves took (the longest of the last few, scaled up to
// the meteor's kept frames, with a margin), and names each meteor it gives
// up. When the consumer's time is over the shutdown ends the stop: a meteor
// the consumer holds but has not begun to write is named and will not be
// begun; one whose files are being written is named as still being saved (its
// note keeps it whole or absent, and the next start finishes or removes it,
// when it lies in the folders events are saved in and a disk had room for the
// note); then the shutdown names each meteor still queued. Every meteor given up
// gets the consumer's own error line, "Meteor <name> not saved: the stop had
// no time to save it", and is counted for the shutdown's last line.
//
// Threading: the consumer thread calls Take, BeginFiles and Done, one meteor
// at a time; the shutdown calls SetDeadline, End, GiveUp and the counts. One
// small mutex guards the state; no call waits for anything else. Times are
// steady-clock times.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "detector/meteor.h"

class EventConsumerStop {
  public:
    using Clock = std::chrono::steady_clock;

    // What a meteor that is given up is said to lack, in its error line.
    static constexpr const char* kNoTime = "the stop had no time to save it";

    // From now on no event's files are begun that could not be whole by
    // `deadline`. The first deadline set holds; a later one is ignored.
    void SetDeadline(Clock::time_point deadline);

    // The consumer took `meteor` off the queue. True when it may go on with
    // it; false when the stop is over, or the stop has a deadline that the
    // meteor's files could not meet: the meteor is then named and counted.
    bool Take(const std::shared_ptr<const Simd::Motion::Meteor>& meteor);
    // The consumer is about to write the first file of the meteor it took.
    // True when it may; false when the stop ended since (the meteor was
    // named then) or the files could no longer be whole by the deadline (the
    // meteor is named now). Without a meteor taken: false.
    bool BeginFiles();
    // The consumer is done with the meteor it took, whatever became of it.
    // The time since BeginFiles, when it was reached, is kept as one of the
    // recent saves the estimate reads.
    void Done();

    // The consumer's time is over: a meteor taken and not yet begun is named
    // and counted; one whose files are being written is named as still being
    // saved; a meteor taken from now on is given up at once. Once only;
    // later calls do nothing.
    void End();
    // Names a meteor that no one will save (one error line) and counts it.
    void GiveUp(const Simd::Motion::Meteor& meteor);

    // The meteors given up so far.
    std::size_t NotSaved() const;
    // The meteors whose files were being written when the stop ended (0 or 1).
    std::size_t StillSaving() const;
    // How long the files of a meteor that kept `frames` frames are expected
    // to take, margin included: the longest of the recent saves, each
    // scaled by `frames` over its own frames when that is more than one; one
    // second before any save was measured.
    Clock::duration SaveEstimate(std::size_t frames) const;

  private:
    enum class Held { kNone, kTaken, kWriting, kNamed };
    struct Sample {
        Clock::duration took;
        std::size_t frames = 0;
    };

    Clock::duration EstimateLocked(std::size_t frames) const;
    bool FitsLocked(std::size_t frames, Clock::time_point now) const;
    void GiveUpLocked(const Simd::Motion::Meteor& meteor);

    mutable std::mutex mutex_;
    std::optional<Clock::time_point> deadline_;
    bool ended_ = false;
    Held held_ = Held::kNone;
    std::shared_ptr<const Simd::Motion::Meteor> held_meteor_;
    std::size_t held_frames_ = 0;
    Clock::time_point files_began_;
    std::deque<Sample> samples_;
    std::size_t not_saved_ = 0;
    std::size_t still_saving_ = 0;
};
