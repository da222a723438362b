/*
 * Joins detections that are pieces of one meteor track and judges whether a track has a plausible
 * shape. ContinuesTrack decides for a pair; MergeSplitTracks applies it across a time-sorted list
 * until nothing changes, folding each later piece into the earlier one. SplitTrackHold does this
 * while a scan is still running, by cutting its sorted list into groups too far apart in time to
 * merge. Merging changes the earlier meteor in place through its shared pointer, so other holders
 * of that pointer see the change.
 */
#include "meteor_post_process.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace MeteorPostProcess {
namespace {

using Simd::Motion::Meteor;

constexpr double kMaxGapSeconds = 1.0;
constexpr double kNearGapSeconds = 0.5;
constexpr std::int64_t kBoxGrowth = 8;
constexpr double kMaxContinuationPx = 150.0;
constexpr double kTouchingPx = 2.0;
// A cosine of 0.4 allows about 66 degrees between a piece's own direction and the line that joins
// the two pieces.
constexpr double kMinDirectionCosine = 0.4;
constexpr std::size_t kMinShapeSamples = 8;
constexpr double kReferenceDiagonal = 2202.9071700822983;  // 1920 × 1080

// Signed 64-bit edges let a box at the image border grow past it: a left edge of 0 becomes -8
// instead of wrapping.
struct Box {
    std::int64_t left, top, right, bottom;
};

Box BoxOf(const Meteor& m) {
    return {static_cast<std::int64_t>(m.box.left), static_cast<std::int64_t>(m.box.top),
            static_cast<std::int64_t>(m.box.right), static_cast<std::int64_t>(m.box.bottom)};
}

Box Grown(Box b) {
    return {b.left - kBoxGrowth, b.top - kBoxGrowth, b.right + kBoxGrowth, b.bottom + kBoxGrowth};
}

// The image library's overlap rule; for well-formed boxes it means they meet.
bool Overlap(const Box& a, const Box& b) {
    return (a.left < b.right) == (a.right > b.left) && (a.top < b.bottom) == (a.bottom > b.top);
}

double Gap(const Meteor& held, const Meteor& next) {
    return next.eventTime - (held.eventTime + held.duration);
}

// The cosine between the meteor's own direction and the unit vector (ux, uy);
// directions of 2 px or shorter agree with anything.
bool Agrees(const Meteor& m, double ux, double uy) {
    const double dx = static_cast<double>(m.endX) - m.beginX;
    const double dy = static_cast<double>(m.endY) - m.beginY;
    const double length = std::hypot(dx, dy);
    return !(length > kTouchingPx) || (dx * ux + dy * uy) / length >= kMinDirectionCosine;
}

// A frame's grey image size against 1920×1080, from the first kept frame that
// has one.
double ShapeScale(const Meteor& m) {
    for (const auto& frame : m.frames) {
        if (frame && frame->gray.width > 0 && frame->gray.height > 0) {
            const double w = static_cast<double>(frame->gray.width);
            const double h = static_cast<double>(frame->gray.height);
            // A 3840×2160 frame gives 2.0, which doubles the pixel limits; a 1280×720 frame stays
            // at 1.0, so small pictures do not tighten them.
            return std::clamp(std::sqrt(w * w + h * h) / kReferenceDiagonal, 1.0, 4.0);
        }
    }
    return 1.0;
}

}  // namespace

bool ContinuesTrack(const Meteor& held, const Meteor& next) {
    const double gap = Gap(held, next);
    // The gap is negative when the pieces overlap in time. If `held` starts at 10.0 s and lasts
    // 0.4 s, `next` may begin from 10.0 to 11.4 s.
    if (gap > kMaxGapSeconds || gap < -held.duration) return false;
    if (gap <= kNearGapSeconds) {
        const Box a = BoxOf(held);
        const Box b = BoxOf(next);
        // Only one box is grown at a time, so the boxes must be less than 8 px apart, not 16.
        if (Overlap(Grown(a), b) || Overlap(Grown(b), a)) return true;
    }
    const double dx = static_cast<double>(next.beginX) - held.endX;
    const double dy = static_cast<double>(next.beginY) - held.endY;
    const double distance = std::hypot(dx, dy);
    if (distance > kMaxContinuationPx) return false;
    if (distance <= kTouchingPx) return true;
    const double ux = dx / distance;
    const double uy = dy / distance;
    return Agrees(held, ux, uy) && Agrees(next, ux, uy);
}

bool MeteorShapeReject(const Meteor& m) {
    const std::size_t n = m.track.size();
    if (n < kMinShapeSamples) return false;

    const double x0 = static_cast<double>(m.track.front().centre.x);
    const double y0 = static_cast<double>(m.track.front().centre.y);
    const double cx = static_cast<double>(m.track.back().centre.x) - x0;
    const double cy = static_cast<double>(m.track.back().centre.y) - y0;
    const double d = std::hypot(cx, cy);

    double g = 0.0;
    double h = 0.0;
    double path = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double x = static_cast<double>(m.track[i].centre.x);
        const double y = static_cast<double>(m.track[i].centre.y);
        // This cross product is the sample's signed distance from the start-to-end line,
        // multiplied by the line's length d. `g` and `h` thus keep the farthest stray to either
        // side, and both start at 0 because the first sample lies on the line.
        const double w = (x - x0) * cy - (y - y0) * cx;
        g = std::max(g, w);
        h = std::min(h, w);
        path += std::hypot(x - static_cast<double>(m.track[i - 1].centre.x),
                           y - static_cast<double>(m.track[i - 1].centre.y));
    }
    // The floor of 1 px keeps a track that returns to its start from dividing by zero: a 90 px
    // loop gets a winding of 90.
    const double winding = path / std::max(1.0, d);
    const double s = ShapeScale(m);

    bool reject = std::isfinite(winding) && path >= 60.0 * s && winding > 2.5;
    // Stays 0 in the log when winding alone has rejected the track or when start and end coincide.
    double lateral = 0.0;
    if (!reject && d != 0.0 && std::isfinite(d)) {
        lateral = std::max(g, -h) / d;
        const bool zigzag = g >= 8.0 * s * d && h <= -8.0 * s * d && d >= 100.0 * s;
        // At scale 1, a track with d = 300 may stray 0.045 × 300 = 13.5 px to one side, so a 20 px
        // bow is rejected. Below 280 px only a stray of at least 8 px to both sides counts.
        reject = d >= 280.0 * s ? zigzag || lateral > std::max(0.045 * d, 12.0 * s) : zigzag;
    }
    if (reject) {
        spdlog::debug(
            "[MERGE] shape reject: ({},{})→({},{}) points={} winding={:.2f} lateral={:.1f}px "
            "displacement={:.1f}px",
            m.beginX, m.beginY, m.endX, m.endY, n, winding, lateral, d);
    } else {
        spdlog::trace(
            "[MERGE] shape pass: ({},{})→({},{}) points={} winding={:.2f} lateral={:.1f}px "
            "displacement={:.1f}px "
            "scale={:.2f}",
            m.beginX, m.beginY, m.endX, m.endY, n, winding, lateral, d, s);
    }
    return reject;
}

void MergeSplitTracks(std::vector<MeteorPtr>& meteors) {
    std::erase(meteors, nullptr);
    std::stable_sort(meteors.begin(), meteors.end(), [](const MeteorPtr& a, const MeteorPtr& b) {
        return a->eventTime < b->eventTime;
    });
    // A merge moves the end and widens the box of `a`, so a piece skipped earlier in the pass may
    // fit now; hence another pass. Each repeat follows a merge that shortened the list, so the
    // loop ends.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t j = 0; j < meteors.size(); ++j) {
            if (!meteors[j]) continue;
            Meteor& a = *meteors[j];
            for (std::size_t k = j + 1; k < meteors.size(); ++k) {
                if (!meteors[k]) continue;
                const Meteor& b = *meteors[k];
                // Stopping here relies on the sort: every later entry begins no earlier, so its
                // gap is at least as large. Merging keeps the event time of `a`, so the order
                // holds.
                if (Gap(a, b) > kMaxGapSeconds) break;
                if (a.bboxCompact != b.bboxCompact || !ContinuesTrack(a, b)) continue;
                MeteorMergeInto(a, b);
                // Only emptied here, so that the indices of both loops stay valid; the pass
                // removes the empty slots at its end.
                meteors[k].reset();
                merged = true;
            }
        }
        std::erase(meteors, nullptr);
    }
}

// Inserting in order keeps `held_` sorted, which the grouping in Settle needs. Nulls are dropped
// here because Settle dereferences entries unchecked.
void SplitTrackHold::Add(MeteorPtr meteor) {
    if (!meteor) return;
    const auto after =
        std::upper_bound(held_.begin(), held_.end(), meteor->eventTime,
                         [](double time, const MeteorPtr& held) { return time < held->eventTime; });
    held_.insert(after, std::move(meteor));
}

std::vector<MeteorPtr> SplitTrackHold::Settle(double earliest_to_come) {
    // A group runs on while its next meteor begins within the merge gap of
    // the latest end in it: a merged meteor ends where one of its pieces
    // ended, so nothing beyond that gap can ever join the group. The slack
    // keeps rounding in a merged meteor's end from deciding anything.
    constexpr double kSlackSeconds = 1e-3;
    // A NaN time counts as reaching, because the test is a negated comparison; such a group is
    // held back.
    const auto reaches = [](double begin, double end) {
        return !(begin - end > kMaxGapSeconds + kSlackSeconds);
    };
    std::vector<MeteorPtr> settled;
    std::size_t first = 0;
    while (first < held_.size()) {
        std::size_t next = first;
        double end = -std::numeric_limits<double>::infinity();
        // The first meteor is taken unconditionally, since nothing reaches an end of minus
        // infinity. Pieces at 10.0–10.4 and 11.2–11.5 s form one group (gap 0.8 s), while one
        // beginning at 13.0 s starts the next.
        while (next < held_.size() && (next == first || reaches(held_[next]->eventTime, end))) {
            // The maximum matters because an early long meteor can outlast later ones: 10–12 s
            // followed by 10.5–11 s still ends at 12.
            end = std::max(end, held_[next]->eventTime + held_[next]->duration);
            ++next;
        }
        // Later groups end later still: the first one that may be joined
        // holds back the rest.
        if (reaches(earliest_to_come, end)) break;
        std::vector<MeteorPtr> group(held_.begin() + static_cast<std::ptrdiff_t>(first),
                                     held_.begin() + static_cast<std::ptrdiff_t>(next));
        MergeSplitTracks(group);
        settled.insert(settled.end(), group.begin(), group.end());
        first = next;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(first));
    return settled;
}

std::vector<MeteorPtr> SplitTrackHold::SettleAll() {
    std::vector<MeteorPtr> settled = std::move(held_);
    // A moved-from vector has no guaranteed content, so clearing it makes the hold empty and ready
    // for use again.
    held_.clear();
    MergeSplitTracks(settled);
    return settled;
}

// `dst` must be the earlier piece, as its begin point and event time stay, and a different object
// from `src`, as a container cannot insert its own range. The log comes first because it needs the
// old end and duration.
void MeteorMergeInto(Meteor& dst, const Meteor& src) {
    spdlog::debug(
        "[MERGE] split meteor: ({},{})→({},{}) + ({},{})→({},{}) gap={:.3f}s dist={:.1f}px",
        dst.beginX, dst.beginY, dst.endX, dst.endY, src.beginX, src.beginY, src.endX, src.endY,
        Gap(dst, src),
        std::hypot(static_cast<double>(src.beginX) - dst.endX,
                   static_cast<double>(src.beginY) - dst.endY));
    dst.endX = src.endX;
    dst.endY = src.endY;
    // The pause between the pieces counts: 10.0 s + 0.4 s joined by 10.9 s + 0.5 s lasts 1.4 s.
    dst.duration = src.eventTime + src.duration - dst.eventTime;
    dst.track.insert(dst.track.end(), src.track.begin(), src.track.end());
    dst.frames.insert(dst.frames.end(), src.frames.begin(), src.frames.end());
    dst.box.left = std::min(dst.box.left, src.box.left);
    dst.box.top = std::min(dst.box.top, src.box.top);
    dst.box.right = std::max(dst.box.right, src.box.right);
    dst.box.bottom = std::max(dst.box.bottom, src.box.bottom);
    // Length is the straight line from the first begin to the new end, not the sum of the pieces,
    // so the end point must be updated before this.
    dst.length = std::hypot(static_cast<double>(dst.endX) - dst.beginX,
                            static_cast<double>(dst.endY) - dst.beginY);
    dst.speed = dst.duration > 0.0 ? dst.length / dst.duration : 0.0;
}

}  // namespace MeteorPostProcess
