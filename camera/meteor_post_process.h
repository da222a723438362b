// Checks and merges of finished meteors, shared by the live pending window and
// the offline scan of a video file.
#pragma once

#include <memory>
#include <vector>

#include "detector/meteor.h"

namespace MeteorPostProcess {

using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// Whether `next` continues the track of the earlier meteor `held`: it starts
// at most 1 s after `held` ends (and not before `held` starts), and either the
// two boxes, grown by 8 px, overlap within 0.5 s, or `next` begins at most
// 150 px past the end of `held` in the direction both move (within 2 px it
// always counts).
bool ContinuesTrack(const Simd::Motion::Meteor& held, const Simd::Motion::Meteor& next);

// True when the track is implausible for a meteor: it winds (path far longer
// than its displacement) or strays to both sides, or sideways, of a long
// straight displacement. Tracks of fewer than 8 samples are never rejected.
// Limits grow with the frame diagonal against 1920×1080 (1 to 4 times).
bool MeteorShapeReject(const Simd::Motion::Meteor& meteor);

// Extends `dst` by `src`, which continues it: end point, duration, track
// samples, kept frames, box, length and speed. `src` is not changed.
void MeteorMergeInto(Simd::Motion::Meteor& dst, const Simd::Motion::Meteor& src);

// The merge of a whole file's meteors: sorted by event time (equal times
// keep their order), then passes over every pair until a pass merges
// nothing. A meteor takes in each later one that ContinuesTrack it and
// carries the same second flag (bboxCompact); the ones taken in leave the
// list. Null entries are left out.
void MergeSplitTracks(std::vector<MeteorPtr>& meteors);

// The meteors of a file scan while pieces still to come may merge with
// them. Given how early any meteor still to come may begin, Settle gives out
// every group of held meteors that nothing can join any more, each merged by
// MergeSplitTracks: so the meteors given out over a scan, with those of
// SettleAll at its end, are exactly MergeSplitTracks of all the meteors
// added, in any order of adding. One thread at a time.
class SplitTrackHold {
  public:
    // Holds a meteor, in the order the detector gave them.
    void Add(MeteorPtr meteor);
    // The merged meteors of the groups that no meteor beginning at
    // `earliest_to_come` or later can reach, in time order.
    std::vector<MeteorPtr> Settle(double earliest_to_come);
    // Every held meteor, merged: the end of the scan.
    std::vector<MeteorPtr> SettleAll();
    std::size_t size() const { return held_.size(); }

  private:
    // By event time, equal times in the order added.
    std::vector<MeteorPtr> held_;
};

}  // namespace MeteorPostProcess
