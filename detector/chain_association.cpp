// Association of a new object with an existing motion chain: a meteor that
// faded for a few frames, a fragment that segmentation split off or an insect
// that turned sharply continues the chain of what came before. Candidates are
// the chains that live objects feed and the fragments that ended recently; a
// clear match over a short gap joins at once, one over a long gap only
// provisionally, and several matches without a clear winner give a new chain
// marked ambiguous.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "detector.h"
#include "geometry.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

namespace {

using Record = Detector::Tracking::TerminatedRecord;
using Chain = Detector::Tracking::MotionChain;

constexpr double Infinity = std::numeric_limits<double>::infinity();

// A chain appears once per list; a second match keeps the smaller error.
void AddMatch(std::vector<Detector::ChainMatch>& list, int32_t chainId, double error) {
    // AssignMotionChain reads the length of the list as the number of rival chains, so two
    // fragments of chain 7 with errors 0.8 and 0.3 must leave one entry, holding 0.3.
    const auto found = std::find_if(list.begin(), list.end(), [&](const Detector::ChainMatch& m) {
        return m.chainId == chainId;
    });
    if (found == list.end())
        list.push_back({chainId, error});
    else
        found->error = std::min(found->error, error);
}

// A live chain described as if it had just ended.
Record AnchorRecord(const Chain& chain) {
    Record record;
    record.endPoint = tw::motion::RoundedCentre(chain.lastRect);
    record.endRect = chain.lastRect;
    record.endTime = chain.lastTime;
    // A placeholder, like the unset confirmed flag below: an anchor record serves for matching
    // alone, and start times are inherited from tracking.terminatedRecords instead.
    record.startTime = 0;
    record.direction = chain.direction;
    record.speed = chain.speed;
    record.hasDirection = chain.hasDirection;
    record.chainId = chain.id;
    record.confirmed = false;
    return record;
}

// Lets a tolerance in degrees be compared directly with the dot product of two unit headings; a
// larger angle gives a smaller cosine, so the tests accept values at or above it.
double Cosine(float degrees) {
    return std::cos(tw::motion::DegreesToRadians(degrees));
}

}  // namespace

// The object must have at least one region, since the last one is read unconditionally. The record
// is marked confirmed, which InheritFragmentStartTime requires before it hands on a start time.
Detector::Tracking::TerminatedRecord Detector::MakeTerminatedRecord(const Object& object) const {
    const auto& regions = object.regions;
    const size_t n = regions.size();
    const MovingRegion& end = *regions.back();
    Tracking::TerminatedRecord record;
    record.endPoint = tw::motion::RoundedCentre(end.rect);
    record.endTime = end.time;
    record.startTime = object.startTime;
    record.endRect = end.rect;
    record.chainId = object.chainId;
    record.confirmed = true;
    // Takes heading and speed from the net step between an earlier region and the end. With 9
    // regions the first try starts at index 4; with 5 or fewer it already starts at the front, so
    // the second try is worth making from 6 regions on.
    const auto stepFrom = [&](const MovingRegion& from) {
        const Point start = tw::motion::RoundedCentre(from.rect);
        return tw::motion::TakeMotionFromStep(
            record, static_cast<double>(record.endPoint.x - start.x),
            static_cast<double>(record.endPoint.y - start.y), record.endTime - from.time);
    };
    // Four steps back give the heading at the end; a slow fragment may need
    // its whole length.
    if (!stepFrom(*regions[n >= 5 ? n - 5 : 0]) && n >= 6) stepFrom(*regions.front());
    return record;
}

Detector::Tracking::TerminatedRecord Detector::WithAggregateMotionChainDirection(
    const Tracking::TerminatedRecord& record, const Tracking::MotionChain& chain) const {
    // The borrowed heading goes into a copy, so the stored fragment still counts as having none
    // and a later call judges it by the chain's state at that time.
    Tracking::TerminatedRecord copy = record;
    // A short fragment knows no heading of its own; a chain of several
    // fragments that is not ambiguous lends it the heading of the whole.
    if (!record.hasDirection && !chain.ambiguous && chain.fragments.size() >= 2 &&
        tw::motion::HasUsableMotion(chain)) {
        copy.direction = chain.direction;
        copy.speed = chain.speed;
        copy.hasDirection = true;
    }
    return copy;
}

// Predicts where the record would be after dt at its own speed and splits the miss into a part
// along the heading and a part across it. Both limits are the search radius plus a factor times
// the predicted travel, so they loosen as the gap grows. The direction is treated as a unit
// vector.
bool Detector::MatchTerminatedRecord(const Point& point, const Tracking::TerminatedRecord& record,
                                     double dt, double alongFactor, double lateralFactor) const {
    const int64_t radius = options.PersistenceSearchRadius;
    const int64_t ex = record.endPoint.x;
    const int64_t ey = record.endPoint.y;
    const int64_t d2 = (ex - point.x) * (ex - point.x) + (ey - point.y) * (ey - point.y);
    // Without a positive angle tolerance headings are ignored and a plain circle of the search
    // radius decides.
    if (!(options.PersistenceAngleTol > 0)) return d2 <= radius * radius;
    // With no heading there is nothing to predict, so the point must lie within 20 pixels of the
    // end (400 is the square), whatever the search radius.
    if (!record.hasDirection) return d2 <= 400;

    const double ux = record.direction.x;
    const double uy = record.direction.y;
    const double reach = record.speed * dt;
    const double cx = point.x - (ex + ux * reach);
    const double cy = point.y - (ey + uy * reach);
    const double along = cx * ux + cy * uy;
    if (std::abs(along) > alongFactor * reach + radius) return false;
    // By Pythagoras, what remains of the squared miss once the along part is taken out. Rounding
    // can push it slightly below zero when the miss lies on the heading, hence the floor.
    const double lateral2 = std::max(cx * cx + cy * cy - along * along, 0.0);
    const double lateralLimit = lateralFactor * reach + radius;
    if (lateral2 > lateralLimit * lateralLimit) return false;

    // Close to the end point any direction will do; further away the new
    // object must lie ahead of the record's heading.
    const double wx = static_cast<double>(point.x - ex);
    const double wy = static_cast<double>(point.y - ey);
    const double w = std::sqrt(wx * wx + wy * wy);
    // Also keeps the division below away from zero when the point coincides with the end point.
    if (w < 5) return true;
    // Measured from the end point, not from the predicted place. With heading (1, 0) and an offset
    // of (8, 6) the cosine is 8 / 10 = 0.8, which passes a tolerance of 40 degrees (0.766) but not
    // one of 30 (0.866).
    return (wx * ux + wy * uy) / w >= Cosine(options.PersistenceAngleTol);
}

// The way in for a sharp turn, which the heading test would refuse: it looks at nearness alone and
// accepts gaps of up to half a second. Rectangles that nearly touch or centres that lie close are
// enough.
bool Detector::MatchTightTurn(const MovingRegion& region, const Tracking::TerminatedRecord& record,
                              double dt) const {
    if (dt < 0 || dt > 0.5) return false;
    const double s = tw::motion::PictureScale(scene.model.size, 0.5, 4);
    // Pixel limits follow the picture scale: at s = 1 the margin is 8 and the centre distance 20,
    // at s = 2 they are 16 and 40. Just one of the two rectangles is widened, so the margin counts
    // once.
    const long margin = static_cast<long>(std::ceil(8 * s));
    if (tw::motion::Overlap(region.rect, tw::motion::Widened(record.endRect, margin))) return true;
    const Point centre = tw::motion::RoundedCentre(region.rect);
    const double dx = static_cast<double>(centre.x - record.endPoint.x);
    const double dy = static_cast<double>(centre.y - record.endPoint.y);
    return dx * dx + dy * dy <= (20 * s) * (20 * s);
}

// A miss without units, so that matches over different gaps can be ranked against each other;
// smaller is better. It judges nothing itself: the callers have already accepted the match.
double Detector::AssociationError(const Point& point, const Tracking::TerminatedRecord& record,
                                  double dt) const {
    // At least 1, so the division holds for a zero or negative radius.
    const double d0 = std::max(options.PersistenceSearchRadius, 1);
    double x = static_cast<double>(record.endPoint.x);
    double y = static_cast<double>(record.endPoint.y);
    double divisor = d0;
    if (tw::motion::HasUsableMotion(record)) {
        const double reach = record.speed * std::max(dt, 0.0);
        x += record.direction.x * reach;
        y += record.direction.y * reach;
        // Half the predicted travel is added to the divisor, which makes the same miss weigh less
        // after a long reach: with radius 10 and reach 20, a miss of 10 scores 10 / 20 = 0.5,
        // against 1.0 for a record without usable motion.
        divisor = d0 + 0.5 * reach;
    }
    const double dx = point.x - x;
    const double dy = point.y - y;
    return std::sqrt(dx * dx + dy * dy) / divisor;
}

// Hands the visitor a temporary record, valid for that one call, for each live object able to
// anchor its chain. Two objects on one chain cause two visits with the same chain id, which
// AddMatch folds into one entry.
template <class Visit>
void Detector::ForEachLiveAnchor(Visit&& visit) const {
    for (const auto& object : tracking.objects) {
        if (!object || object->regions.empty()) continue;
        const Tracking::MotionChain* chain = FindMotionChain(object->chainId);
        if (!chain || chain->points.empty()) continue;
        // A Static object that joined a chain continues it without having
        // added to it yet: it anchors the chain where it sits now.
        const bool isStatic = object->state == Object::Static;
        if (!(object->state == Object::Moving || (isStatic && !chain->fragments.empty()))) continue;
        Tracking::TerminatedRecord record = AnchorRecord(*chain);
        if (isStatic) {
            const MovingRegion& last = *object->regions.back();
            record.endPoint = tw::motion::RoundedCentre(last.rect);
            record.endRect = last.rect;
            record.endTime = object->regions.front()->time;
            // The chain's tail is where it last recorded a position. The step from there to the
            // Static object is offered as the record's motion, so that matching follows the way
            // the object went on rather than the chain's older heading.
            const Point tail = tw::motion::RoundedCentre(chain->lastRect);
            tw::motion::TakeMotionFromStep(record, static_cast<double>(record.endPoint.x - tail.x),
                                           static_cast<double>(record.endPoint.y - tail.y),
                                           record.endTime - chain->lastTime);
        }
        visit(*object, record, isStatic);
    }
}

// Can only move the start time back, so the order of the records does not matter: an object
// starting at 12.0 with fitting fragments that started at 11.2 and 10.7 ends up with 10.7.
void Detector::InheritFragmentStartTime(Object& object, const Point& point, double time,
                                        std::span<const int32_t> chainIds) const {
    const double window = tw::motion::ShortAssociationWindow(options);
    for (const auto& record : tracking.terminatedRecords) {
        if (!record.confirmed ||
            std::find(chainIds.begin(), chainIds.end(), record.chainId) == chainIds.end())
            continue;
        const double dt = time - record.endTime;
        if (!(dt >= 0 && dt <= window)) continue;
        const Tracking::MotionChain* chain = FindMotionChain(record.chainId);
        const auto copy = chain ? WithAggregateMotionChainDirection(record, *chain) : record;
        // The chain may have matched through a live anchor or another of its fragments, so each
        // fragment is tested again for itself. One that fits solely by MatchTightTurn lends no
        // start time.
        if (MatchTerminatedRecord(point, copy, dt, 0.5, 0) && record.startTime < object.startTime)
            object.startTime = record.startTime;
    }
}

// Returns false, with the object untouched, when the chain id is unknown; the callers then choose
// another outcome.
bool Detector::AttachToMotionChain(Object& object, const Point& point, double time,
                                   int32_t chainId) {
    Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (!chain) return false;
    object.chainId = chainId;
    // The chain has a live object again, so it must stop counting as ended.
    chain->ended = false;
    // The object's duration covers the whole event, from the fragment it continues.
    InheritFragmentStartTime(object, point, time, std::span<const int32_t>(&chainId, 1));
    return true;
}

// Gives the object a fresh, unambiguous chain that merely remembers its likely predecessor.
// Nothing is joined until ResolveProvisionalAssociations has seen how the new chain moves.
bool Detector::StartProvisionalMotionChain(Object& object, int32_t predecessor) {
    object.chainId = CreateMotionChain(false);
    Tracking::MotionChain* chain = FindMotionChain(object.chainId);
    if (!chain) return false;
    chain->provisionalPredecessor = predecessor;
    return true;
}

// Gathers candidates from live chains and from ended fragments, each accepted by heading or by
// nearness. The result holds one entry per chain, and its size drives the decision in
// AssignMotionChain.
std::vector<Detector::ChainMatch> Detector::ShortGapMatches(const Object& object,
                                                            const MovingRegion& region) const {
    const Point point = tw::motion::RoundedCentre(region.rect);
    const double t = region.time;
    const double window = tw::motion::ShortAssociationWindow(options);
    std::vector<ChainMatch> matches;
    ForEachLiveAnchor(
        [&](const Object& anchor, const Tracking::TerminatedRecord& record, bool isStatic) {
            const double dt = t - record.endTime;
            // A live chain last seen at this very time is not a past for the region, so the gap
            // must be above zero; the fragments below may have a gap of exactly zero.
            if (!(dt > 0 && dt <= window)) return;
            // Live chains get wider limits than fragments. With radius 10 and a predicted travel
            // of 20, these factors allow 2.1 * 20 + 10 = 52 along and 15 across, where 0.5 and 0
            // allow 20 and 10.
            const bool directional = MatchTerminatedRecord(point, record, dt, 2.1, 0.25);
            const bool tight = MatchTightTurn(region, record, dt);
            if (isStatic && spdlog::should_log(spdlog::level::trace))
                spdlog::trace(
                    "[CHAIN_CAND] t={:.3f} Obj#{} anchor=Obj#{} chain={} gap={:.3f} tail=({},{}) "
                    "target=({},{}) "
                    "dir=({:.3f},{:.3f}) speed={:.1f} directional={} tight={}",
                    t, object.id, anchor.id, record.chainId, dt, record.endPoint.x,
                    record.endPoint.y, point.x, point.y, record.direction.x, record.direction.y,
                    record.speed, directional, tight);
            if (directional || tight)
                AddMatch(matches, record.chainId, AssociationError(point, record, dt));
        });
    for (const auto& record : tracking.terminatedRecords) {
        const double dt = t - record.endTime;
        if (!(dt >= 0 && dt <= window)) continue;
        const Tracking::MotionChain* chain = FindMotionChain(record.chainId);
        // Fragments of a chain that is still running are left out, since ForEachLiveAnchor covers
        // live chains by their newest position. A chain refused for its duration stays eligible
        // even while it runs.
        if (!chain || !(chain->ended || chain->durationRejected)) continue;
        const auto copy = WithAggregateMotionChainDirection(record, *chain);
        if (MatchTerminatedRecord(point, copy, dt, 0.5, 0) || MatchTightTurn(region, copy, dt))
            AddMatch(matches, record.chainId, AssociationError(point, copy, dt));
    }
    return matches;
}

std::vector<Detector::ChainMatch> Detector::LongGapMatches(const MovingRegion& region) const {
    // Across a long gap only a straight continuation at the record's speed counts.
    const Point point = tw::motion::RoundedCentre(region.rect);
    const double t = region.time;
    const double maxGap = PendingTimeLimit(options);
    const double shortWindow = tw::motion::ShortAssociationWindow(options);
    std::vector<ChainMatch> matches;
    const auto consider = [&](const Tracking::TerminatedRecord& record) {
        const double dt = t - record.endTime;
        // Starts where the short window stops, so no gap falls under both rules: with a window of
        // 0.5 and a limit of 2, a gap of 0.5 is short and 0.6 is long. Requiring a positive angle
        // tolerance keeps the plain-circle rule of MatchTerminatedRecord from joining things this
        // far apart.
        if (dt <= maxGap && maxGap > 0 && dt > std::max(shortWindow, 0.0) &&
            options.PersistenceAngleTol > 0 && tw::motion::HasUsableMotion(record) &&
            MatchTerminatedRecord(point, record, dt, 0.5, 0))
            AddMatch(matches, record.chainId, AssociationError(point, record, dt));
    };
    ForEachLiveAnchor(
        [&](const Object&, const Tracking::TerminatedRecord& record, bool) { consider(record); });
    for (const auto& record : tracking.terminatedRecords) {
        const Tracking::MotionChain* chain = FindMotionChain(record.chainId);
        if (chain && (chain->ended || chain->durationRejected))
            consider(WithAggregateMotionChainDirection(record, *chain));
    }
    return matches;
}

// Short gaps take precedence: long ones are searched only when no short match exists. One match is
// taken directly, several go to ChooseAmongMatches, and none leaves the object's chain id as it
// was. A search radius below 1 switches association off.
void Detector::AssignMotionChain(const ObjectPtr& object, const MovingRegionPtr& region) {
    if (!object || !region || options.PersistenceSearchRadius < 1) return;
    Object& o = *object;
    const std::vector<ChainMatch> shortGap = ShortGapMatches(o, *region);
    if (shortGap.size() == 1) {
        const Point point = tw::motion::RoundedCentre(region->rect);
        if (!AttachToMotionChain(o, point, region->time, shortGap.front().chainId)) o.chainId = -1;
        return;
    }
    if (shortGap.size() >= 2) {
        ChooseAmongMatches(o, *region, shortGap, true);
        return;
    }
    // Without a chain the object gets one later, when it has moved.
    const std::vector<ChainMatch> longGap = LongGapMatches(*region);
    if (longGap.size() == 1)
        StartProvisionalMotionChain(o, longGap.front().chainId);
    else if (longGap.size() >= 2)
        ChooseAmongMatches(o, *region, longGap, false);
}

// Tries three outcomes in order: a chain already refused for its duration, a clear winner by
// error, and finally a new ambiguous chain. The last always applies, so the caller has nothing to
// handle.
void Detector::ChooseAmongMatches(Object& object, const MovingRegion& region,
                                  const std::vector<ChainMatch>& matches, bool overShortGap) {
    const Point point = tw::motion::RoundedCentre(region.rect);
    const double t = region.time;
    std::vector<int32_t> matchedIds;
    matchedIds.reserve(matches.size());
    for (const ChainMatch& m : matches) matchedIds.push_back(m.chainId);
    // Comes before the errors are compared, so a refused chain takes the object even when another
    // chain fits better.
    if (ResolveDurationRejectedMatch(object, matchedIds)) return;

    // A clear winner lies at most two thirds as far off as the runner-up.
    size_t bestIndex = matches.size();
    // Errors 0.2 and 0.5 give a clear winner, as 0.5 is at least 1.5 * 0.2 = 0.3; 0.4 and 0.5 do
    // not, as 0.6 would be needed. A NaN error compares false in both loops, so it neither wins
    // nor counts as runner-up.
    double best = Infinity;
    for (size_t i = 0; i < matches.size(); ++i)
        if (matches[i].error < best) {
            best = matches[i].error;
            bestIndex = i;
        }
    double second = Infinity;
    for (size_t i = 0; i < matches.size(); ++i)
        if (i != bestIndex) second = std::min(second, matches[i].error);
    // The index is checked first because it still equals the list size when no error was below
    // infinity. Two errors of zero would satisfy the ratio, 0 >= 0, so the runner-up must also be
    // clearly above zero.
    const bool clear = bestIndex < matches.size() && std::isfinite(best) &&
                       matches[bestIndex].chainId >= 0 && second >= 1.5 * best && second > 1e-9;
    if (clear) {
        const int32_t bestChain = matches[bestIndex].chainId;
        // Should the chain not be found, control falls through to the ambiguous chain below.
        if (overShortGap && AttachToMotionChain(object, point, t, bestChain)) {
            spdlog::trace(
                "[CHAIN] t={:.3f} Obj#{} resolved {} matches to chain={} err={:.3f} second={:.3f}",
                t, object.id, matches.size(), bestChain, best, second);
            return;
        }
        if (!overShortGap && StartProvisionalMotionChain(object, bestChain)) return;
    }

    // No clear winner: a chain of its own that no one mistakes for a sure track.
    object.chainId = CreateMotionChain(true);
    // No match was chosen, yet all of them are passed on: the object takes the earliest start
    // among the fragments that fit.
    InheritFragmentStartTime(object, point, t, matchedIds);
}

// Returns false and leaves the object alone when none of the chains is refused for its duration.
// Otherwise the object has its chain on return and the caller must stop.
bool Detector::ResolveDurationRejectedMatch(Object& object, std::span<const int32_t> chainIds) {
    // Among chains already over their duration the latest one takes the
    // object, so that a long body keeps being refused as one.
    int32_t chosen = -1;
    double chosenTime = 0;
    bool tie = false;
    for (const int32_t id : chainIds) {
        const Tracking::MotionChain* chain = FindMotionChain(id);
        if (!chain || !chain->durationRejected) continue;
        // An unusable time sorts as oldest. Two such chains tie through the equality test below,
        // because the difference of two infinities is NaN and would fail the tolerance test.
        const double time = std::isfinite(chain->lastTime) ? chain->lastTime : -Infinity;
        // A later time also clears an earlier tie: with times 7, 7 and 9 the first two tie, then
        // the third wins alone. Times within 1e-9 count as equal.
        if (chosen < 0 || time > chosenTime + 1e-9) {
            chosen = id;
            chosenTime = time;
            tie = false;
        } else if (time == chosenTime ||
                   (std::isfinite(time) && std::abs(time - chosenTime) <= 1e-9)) {
            tie = true;
        }
    }
    if (chosen < 0) return false;
    if (!tie) {
        object.chainId = chosen;
        FindMotionChain(chosen)->ended = false;
        return true;
    }
    // With no single latest chain the object gets a new one, marked as refused as well, so the
    // refusal carries over without favouring either candidate.
    object.chainId = CreateMotionChain(false);
    if (Tracking::MotionChain* chain = FindMotionChain(object.chainId))
        chain->durationRejected = true;
    return true;
}

// Settles the links made by StartProvisionalMotionChain. A chain that has a heading is merged or
// cut loose now; one without waits until it gets a heading, reaches the time limit or is flushed.
void Detector::ResolveProvisionalAssociations(double now, bool flush) {
    auto& chains = tracking.motionChains;
    if (std::none_of(chains.begin(), chains.end(),
                     [](const Chain& c) { return c.provisionalPredecessor >= 0; }))
        return;
    // Ids are collected first because a merge changes tracking.motionChains, which would upset a
    // loop running over it.
    std::vector<int32_t> linked;
    for (const Chain& chain : chains)
        if (chain.provisionalPredecessor >= 0) linked.push_back(chain.id);

    const double maxGap = PendingTimeLimit(options);
    for (const int32_t id : linked) {
        // Looked up afresh: an earlier merge may have removed or moved chains.
        Tracking::MotionChain* chain = FindMotionChain(id);
        if (!chain || chain->provisionalPredecessor < 0) continue;
        const int32_t predecessorId = chain->provisionalPredecessor;
        const Tracking::MotionChain* predecessor = FindMotionChain(predecessorId);
        // Cuts the link and sets the ambiguous flag either way: true marks doubt about the past,
        // false lets the chain stand as an ordinary one.
        const auto refuse = [&](bool ambiguous) {
            chain->ambiguous = ambiguous;
            chain->provisionalPredecessor = -1;
        };
        if (!predecessor) {
            refuse(true);
            continue;
        }
        if (chain->hasDirection) {
            if (!tw::motion::HasUsableMotion(*chain) ||
                !tw::motion::HasUsableMotion(*predecessor)) {
                refuse(true);
                continue;
            }
            // Merges if the sole confirmed chain is the noted one. Two or more make the chain
            // ambiguous; none, or a single different one, leaves it independent and unambiguous.
            // After a merge the chain pointer may be stale, so the loop moves straight on.
            const std::vector<int32_t> confirmed = ConfirmedExtendedPredecessors(*chain);
            if (confirmed.size() == 1 && confirmed.front() == predecessorId)
                MergeMotionChainIds(predecessorId, id, false);
            else
                refuse(confirmed.size() >= 2);
            continue;
        }
        if (!tw::motion::HasUsableMotion(*predecessor)) {
            refuse(true);
            continue;
        }
        // A flush drops the link without waiting for a heading and leaves the ambiguous flag as it
        // is.
        if (flush) {
            chain->provisionalPredecessor = -1;
            continue;
        }
        // Time since the chain's last point. With a limit of 2 and a last point at 10.0, the link
        // survives at 11.5 and is dropped at 12.0; a NaN or negative age drops it too.
        const double age = now - chain->lastTime;
        if (!std::isfinite(age) || age < 0 || age >= maxGap) chain->provisionalPredecessor = -1;
    }
}

// Repeats the long-gap test now that the chain has a motion of its own, and over all chains rather
// than just the noted predecessor, so that a rival which fits equally well comes to light.
std::vector<int32_t> Detector::ConfirmedExtendedPredecessors(
    const Tracking::MotionChain& chain) const {
    std::vector<int32_t> result;
    if (chain.points.empty() || !chain.hasDirection) return result;
    const Tracking::MotionChainPoint& first = chain.points.front();
    const Point start(first.x, first.y);
    const double maxGap = PendingTimeLimit(options);
    const double shortWindow = tw::motion::ShortAssociationWindow(options);
    const double headingCosine = Cosine(options.PersistenceAngleTol);
    for (const Tracking::MotionChain& before : tracking.motionChains) {
        if (before.id == chain.id || before.points.empty()) continue;
        const Tracking::TerminatedRecord record = AnchorRecord(before);
        // Runs from the predecessor's last point to this chain's first, so points gathered since
        // then do not lengthen it.
        const double gap = first.time - before.lastTime;
        if (!(gap <= maxGap && maxGap > 0 && gap > std::max(shortWindow, 0.0) &&
              options.PersistenceAngleTol > 0 && tw::motion::HasUsableMotion(record)))
            continue;
        if (!MatchTerminatedRecord(start, record, gap, 0.5, 0)) continue;
        if (!(chain.speed > 0 && !std::isinf(chain.speed))) continue;
        // Speeds may differ by a factor of two either way: after a predecessor at 100, anything
        // from 50 to 200 passes. A NaN ratio fails.
        const double ratio = chain.speed / before.speed;
        if (!(ratio >= 0.5 && ratio <= 2)) continue;
        // Compares the two headings themselves, whereas MatchTerminatedRecord only checked that
        // the start lies ahead of the predecessor; a chain starting in the right place but moving
        // off sideways is refused here.
        const double dot =
            chain.direction.x * before.direction.x + chain.direction.y * before.direction.y;
        if (std::isfinite(dot) && dot >= headingCosine &&
            std::find(result.begin(), result.end(), before.id) == result.end())
            result.push_back(before.id);
    }
    return result;
}

}  // namespace Simd::Motion
