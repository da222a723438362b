/*
 * Decides whether classifier results confirm a detected meteor. SelectClassifierOutput goes
 * through the meteor-class results, has EvaluateClassifierGeometry compare each box with the
 * meteor's box and track, and keeps two leaders: the best score overall and the best one that
 * passes both threshold and geometry. The second is reported if it exists, otherwise the first, so
 * that a rejection still carries a score and box. The functions keep no state between calls.
 */
#include "classifier_decision.h"

#include <algorithm>
#include <cmath>

namespace {

using Rect = Simd::Rectangle<long>;

// A rectangle with its edges in reverse order counts as empty too.
bool IsEmpty(const Rect& r) {
    return r.left >= r.right || r.top >= r.bottom;
}

// Whether the segment, end points included, touches the closed rectangle
// (Liang-Barsky clipping of the parameter range [0, 1]).
bool SegmentIntersectsRect(int x0, int y0, int x1, int y1, const Rect& rect) {
    double low = 0.0;
    double high = 1.0;
    // Each call narrows [low, high], the part of the segment inside the limits seen so far. From 0
    // to 10 against 4 to 6 it becomes [0.4, 0.6]. A segment that does not move on this axis is
    // either inside for its whole length or outside.
    const auto clip = [&](double start, double delta, double min, double max) {
        if (delta == 0.0) return start >= min && start <= max;
        double enter = (min - start) / delta;
        double leave = (max - start) / delta;
        // A segment running toward smaller values meets the far limit first.
        if (enter > leave) std::swap(enter, leave);
        low = std::max(low, enter);
        high = std::min(high, leave);
        return low <= high;
    };
    return clip(x0, static_cast<double>(x1) - x0, static_cast<double>(rect.left),
                static_cast<double>(rect.right)) &&
           clip(y0, static_cast<double>(y1) - y0, static_cast<double>(rect.top),
                static_cast<double>(rect.bottom));
}

}  // namespace

namespace tw {

ClassifierGeometryCheck EvaluateClassifierGeometry(const Rect& box,
                                                   const Simd::Motion::Meteor& meteor) {
    const Rect& m = meteor.box;
    if (IsEmpty(m)) return {false, false, 8};
    const double longer = static_cast<double>(std::max(m.right - m.left, m.bottom - m.top));
    // A longer side of 45 gives 5, raised to 8; 125 gives 13; 400 gives 40, lowered to 32.
    const auto margin = static_cast<int32_t>(std::clamp(std::ceil(0.1 * longer), 8.0, 32.0));
    if (IsEmpty(box)) return {false, false, margin};
    const Rect widened(m.left - margin, m.top - margin, m.right + margin, m.bottom + margin);
    // The comparisons are strict, so boxes that merely share an edge do not overlap.
    const bool overlaps = widened.left < box.right && box.left < widened.right &&
                          widened.top < box.bottom && box.top < widened.bottom;
    if (!overlaps) return {false, false, margin};
    // A track without length, or with an end outside the widened box, is not used as evidence: the
    // overlap alone then passes.
    const bool same_point = meteor.beginX == meteor.endX && meteor.beginY == meteor.endY;
    if (same_point || !widened.Contains(meteor.beginX, meteor.beginY) ||
        !widened.Contains(meteor.endX, meteor.endY))
        return {true, false, margin};
    const Rect target(box.left - margin, box.top - margin, box.right + margin, box.bottom + margin);
    return {SegmentIntersectsRect(meteor.beginX, meteor.beginY, meteor.endX, meteor.endY, target),
            true, margin};
}

ClassifierSelection SelectClassifierOutput(const std::vector<Classifier::Output>& outputs,
                                           const Simd::Motion::Meteor& meteor, float threshold) {
    struct Candidate {
        const Classifier::Output* output = nullptr;
        ClassifierGeometryCheck check;
    };
    Candidate best;
    Candidate best_accepted;
    bool any_above_threshold = false;
    for (const Classifier::Output& output : outputs) {
        if (output.class_id != 0) continue;
        const ClassifierGeometryCheck check = EvaluateClassifierGeometry(output.box, meteor);
        // Only a strictly higher score replaces the leader, so the first of equal scores stays.
        if (best.output == nullptr || output.score > best.output->score) best = {&output, check};
        if (output.score > threshold) {
            any_above_threshold = true;
            if (check.passed &&
                (best_accepted.output == nullptr || output.score > best_accepted.output->score))
                best_accepted = {&output, check};
        }
    }
    ClassifierSelection selection;
    // With threshold 0.5, a result of 0.9 out of place and one of 0.6 in place, the 0.6 is
    // reported as accepted. With the 0.9 alone, it is reported as not accepted and
    // geometry_mismatch is set.
    const Candidate& reported = best_accepted.output != nullptr ? best_accepted : best;
    if (reported.output == nullptr) return selection;
    selection.accepted = best_accepted.output != nullptr;
    selection.geometry_mismatch = any_above_threshold && !selection.accepted;
    selection.score = reported.output->score;
    selection.box = reported.output->box;
    selection.box_valid = !IsEmpty(selection.box);
    selection.trajectory_checked = reported.check.trajectory_checked;
    selection.margin = reported.check.margin;
    return selection;
}

}  // namespace tw
