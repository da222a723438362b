// Checks and merges of finished meteors, shared by the live pending window and
// the offline scan of a video file.
#pragma once

#include "detector/meteor.h"

namespace MeteorPostProcess {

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

}  // namespace MeteorPostProcess
