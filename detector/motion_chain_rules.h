// Settings-derived limits and small rules shared by the motion-chain stages:
// store capacity, retention, the association windows, the picture scale, the
// chain-point order and the estimate of a heading from one step.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "detector.h"

namespace tw::motion {

using ChainPoint = Simd::Motion::Detector::Tracking::MotionChainPoint;

// A chain keeps at most this many points and this many fragment ids.
inline constexpr size_t ChainPointLimit = 192;
inline constexpr size_t ChainFragmentLimit = 16;

// Number of chains the store may hold: 128 when unset, else 32..1024.
inline size_t MotionChainCapacity(const Simd::Motion::Options& options) {
    if (options.MotionChainLimit <= 0) return 128;
    return static_cast<size_t>(std::clamp(options.MotionChainLimit, 32, 1024));
}

// Gap up to which a new object may join a chain directly.
inline double ShortAssociationWindow(const Simd::Motion::Options& options) {
    return 5 * options.TrackingRemoveTime;
}

// How long an idle chain and its terminated records are kept.
inline double MotionChainRetention(const Simd::Motion::Options& options) {
    return std::max(ShortAssociationWindow(options), Simd::Motion::PendingTimeLimit(options));
}

// Largest heading change a chain may make, in degrees; 0 switches the test off.
inline float MotionChainTurnLimit(const Simd::Motion::Options& options) {
    return options.MotionChainHeadingTol >= 0 ? options.MotionChainHeadingTol
                                              : options.PersistenceAngleTol;
}

// Size of the working picture relative to the 1920 x 1080 picture the chain
// distances were tuned on, clamped to [low, high]; 1 for an empty picture.
inline double PictureScale(const Simd::Point<long>& size, double low, double high) {
    if (size.x <= 0 || size.y <= 0) return 1;
    const double w = static_cast<double>(size.x);
    const double h = static_cast<double>(size.y);
    return std::clamp(std::sqrt(w * w + h * h) / 2202.9071700822983, low, high);
}

// Chain points sort by time, then object, then position. A time that is not a
// number (a broken frame clock) sorts after every other, so that the order
// stays strict and sorting stays safe.
inline bool ChainPointLess(const ChainPoint& a, const ChainPoint& b) {
    const bool aNaN = std::isnan(a.time);
    const bool bNaN = std::isnan(b.time);
    if (aNaN != bNaN) return bNaN;
    if (!aNaN && a.time != b.time) return a.time < b.time;
    return std::tie(a.objectId, a.x, a.y) < std::tie(b.objectId, b.x, b.y);
}

inline bool ChainPointEqual(const ChainPoint& a, const ChainPoint& b) {
    return a.time == b.time && a.objectId == b.objectId && a.x == b.x && a.y == b.y;
}

// Sorts the points in chain-point order and keeps one of each run of equal points.
inline void SortChainPoints(std::vector<ChainPoint>& points) {
    std::sort(points.begin(), points.end(), ChainPointLess);
    points.erase(std::unique(points.begin(), points.end(), ChainPointEqual), points.end());
}

// Only Moving and Confirmed objects feed their chain.
inline bool FeedsMotionChain(const Simd::Motion::Detector::Object& object) {
    return object.state == Simd::Motion::Detector::Object::Moving ||
           object.state == Simd::Motion::Detector::Object::Confirmed;
}

// Records and chains carry the same motion fields; the motion is usable when
// it is set, the speed is positive and finite and the heading finite.
template <class WithMotion>
bool HasUsableMotion(const WithMotion& m) {
    return m.hasDirection && m.speed > 0 && std::isfinite(m.speed) &&
           std::isfinite(m.direction.x) && std::isfinite(m.direction.y);
}

// Takes the heading and speed of a step of (dx, dy) pixels over dt seconds
// when the step is longer than 10 pixels and takes time; otherwise leaves
// `target` as it is and returns false.
template <class WithMotion>
bool TakeMotionFromStep(WithMotion& target, double dx, double dy, double dt) {
    const double length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 10 && dt > 0)) return false;
    target.direction = {dx / length, dy / length};
    target.speed = length / dt;
    target.hasDirection = true;
    return true;
}

}  // namespace tw::motion
