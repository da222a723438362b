// The event consumer's end at a stop that must be over in time. The shutdown
// gives the consumer a deadline as soon as it begins; from then on the
// consumer begins no event's files that could not be whole by then, and
// names each meteor it gives up. When the consumer's time is over the
// shutdown ends the stop: a meteor the consumer holds but has not begun to
// write is named and will not be begun; one whose files are being written is
// named as still being saved (its note keeps it whole or absent, and the next
// start finishes or removes it, when it lies in the folders events are saved
// in and a disk had room for the note); then the shutdown names each meteor
// still queued. Every meteor given up gets the consumer's own error line, "Meteor
// <name> not saved: the stop had no time to save it", and is counted for the
// shutdown's last line; one given up on the estimate gets an info line
// before it with the estimate and the time left.
//
// How long a meteor's files take is judged from the saves the consumer made:
// each save, scaled up to the meteor's kept frames (never down: part of a
// save does not shrink with fewer frames), bounds what the meteor takes on a
// machine no busier, and the quickest of these bounds, with a margin, is the
// estimate. Once this stop has saves of its own, only they count (the
// cameras stop as the stop begins). Before that, the saves made
// while the cameras ran count with the processor time the consumer spent on
// them, not their time on the clock: the cameras' load lengthens the one but
// hardly the other, so a busy night gives up no meteor that a quiet stop
// saves. Should a save still outlast the deadline, the end of the share names
// it as still being saved, and its note keeps it whole or absent.
//
// Threading: the consumer thread calls Take, BeginFiles and Done, one meteor
// at a time; the shutdown calls SetDeadline, End, GiveUp and the counts. One
// small mutex guards the state; no call waits for anything else. Times are
// steady-clock times; processor times are those of the thread that calls
// BeginFiles and Done.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "detector/meteor.h"

class EventConsumerStop {
  public:
    using Clock = std::chrono::steady_clock;

    // What the stop reads the time from: the steady clock and the calling
    // thread's processor time, unless a test gives its own.
    struct Clocks {
        std::function<Clock::time_point()> now;
        std::function<Clock::duration()> thread_cpu;
    };

    // What a meteor that is given up is said to lack, in its error line.
    static constexpr const char* kNoTime = "the stop had no time to save it";

    EventConsumerStop();
    explicit EventConsumerStop(Clocks clocks);

    // From now on no event's files are begun that could not be whole by
    // `deadline`. The first deadline set holds; a later one is ignored.
    void SetDeadline(Clock::time_point deadline);

    // The consumer took `meteor` off the queue. True when it may go on with
    // it; false when the stop is over, or the stop has a deadline that the
    // meteor's files could not meet by the estimate: the meteor is then
    // named and counted.
    bool Take(const std::shared_ptr<const Simd::Motion::Meteor>& meteor);
    // The consumer is about to write the first file of the meteor it took.
    // True when it may; false when the stop ended since (the meteor was
    // named then) or the files could no longer be whole by the deadline (the
    // meteor is named now). Without a meteor taken: false.
    bool BeginFiles();
    // The consumer is done with the meteor it took, whatever became of it.
    // When BeginFiles was reached, the save is kept as one the estimate
    // reads: one of this stop's when it began after the deadline was set.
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

  private:
    enum class Held { kNone, kTaken, kWriting, kNamed };
    // One save: how long it took on the clock and in the consumer's
    // processor time, and the frames its meteor kept.
    struct Sample {
        Clock::duration took;
        Clock::duration processor;
        std::size_t frames = 0;
    };

    Clock::duration EstimateLocked(std::size_t frames) const;
    bool FitsLocked(Clock::time_point now) const;
    void GiveUpLocked(const Simd::Motion::Meteor& meteor);

    const Clocks clocks_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> deadline_;
    bool ended_ = false;
    Held held_ = Held::kNone;
    std::shared_ptr<const Simd::Motion::Meteor> held_meteor_;
    std::size_t held_frames_ = 0;
    Clock::time_point files_began_;
    Clock::duration processor_began_{0};
    bool began_in_stop_ = false;
    std::deque<Sample> before_stop_;  // saves begun before the deadline was set
    std::deque<Sample> in_stop_;      // saves begun after it
    std::size_t not_saved_ = 0;
    std::size_t still_saving_ = 0;
};
