/*
 * Turns copied meteor records into canvas geometry: tracks become rays, pairs of rays become
 * crossings in map pixels, and a view then places and filters those crossings and the shower
 * marks. The costly pairing depends on the records and the filters alone, so the cache repeats it
 * only when these change and redoes just the visibility step when the view moves. A view that has
 * been zoomed can leave part of the canvas uncovered until ClampRadiantPan has limited its pan.
 */
#include "radiant_view.h"

#include <algorithm>
#include <cmath>

#include "astrometry/angle_wrap.h"

namespace {

// Below this |sin| of the angle between two rays they count as parallel.
constexpr double kParallelLimit = 0.0001;

// A NaN coordinate fails these comparisons and so counts as off the canvas.
bool OnCanvas(const RadiantPoint& p) {
    return p.x >= 0.0 && p.x <= kRadiantCanvasWidth && p.y >= 0.0 && p.y <= kRadiantCanvasHeight;
}

}  // namespace

// The values are matched to the members by position alone, so this list must follow the
// declaration order of RadiantRenderMeteor; two swapped doubles would still compile.
RadiantRenderMeteor ToRadiantRenderMeteor(const Simd::Motion::Meteor& m) {
    return {m.id,         m.camid,           m.showerState,      m.showerIauNo,
            m.showerCode, m.beginRa,         m.beginDec,         m.endRa,
            m.endDec,     m.showerRadiantRa, m.showerRadiantDec, m.showerScore,
            m.eventTime};
}

// Right ascension π and declination 0 give (500, 280), the middle of the map. A degree is about
// 2.8 pixels wide but 3.1 high, so lengths and directions taken from these points are pixels, not
// sky angles.
RadiantPoint RadiantMapPoint(double ra, double dec) {
    return {ra * astro_detail::kRadToDeg / 360.0 * kRadiantCanvasWidth,
            (90.0 - dec * astro_detail::kRadToDeg) / 180.0 * kRadiantCanvasHeight};
}

RadiantView ZoomRadiantView(RadiantView view, float mouse_x, float mouse_y, float wheel) {
    const float zoom = view.zoom;
    const float next =
        std::clamp(zoom * std::pow(kRadiantZoomStep, wheel), kRadiantZoomMin, kRadiantZoomMax);
    // The ratio uses the clamped zoom, so at a zoom limit it is 1 and the pan stays put. From zoom
    // 1 and pan 0 with the mouse at x = 500, one notch gives pan 500 - 1.2 × 500 = -100, and map x
    // 500 still lands on 500 × 1.2 - 100 = 500.
    const float ratio = next / zoom;
    view.pan_x = mouse_x - ratio * (mouse_x - view.pan_x);
    view.pan_y = mouse_y - ratio * (mouse_y - view.pan_y);
    view.zoom = next;
    return view;
}

// Needs a zoom of at least 1: below that the lower bound would exceed 0, and std::clamp is
// undefined for reversed bounds. At zoom 2 pan_x may run from -1000, where the map's right edge
// meets the canvas edge, to 0.
RadiantView ClampRadiantPan(RadiantView view) {
    view.pan_x =
        std::clamp(view.pan_x, (1.0f - view.zoom) * static_cast<float>(kRadiantCanvasWidth), 0.0f);
    view.pan_y =
        std::clamp(view.pan_y, (1.0f - view.zoom) * static_cast<float>(kRadiantCanvasHeight), 0.0f);
    return view;
}

// A meteor whose state is neither shower nor sporadic passes both filters. An end point counts as
// missing only when both of its coordinates are exactly 0.
bool IsRadiantTrackShown(const RadiantRenderMeteor& m, bool show_associated, bool show_sporadic) {
    if (m.showerState == tw::ShowerStateShower && !show_associated) return false;
    if (m.showerState == tw::ShowerStateSporadic && !show_sporadic) return false;
    if (m.beginRa == 0.0 && m.beginDec == 0.0) return false;
    if (m.endRa == 0.0 && m.endDec == 0.0) return false;
    return true;
}

std::vector<RadiantRay> BuildRadiantRays(const std::vector<RadiantRenderMeteor>& meteors,
                                         bool show_associated, bool show_sporadic) {
    std::vector<RadiantRay> rays;
    rays.reserve(meteors.size());
    for (const RadiantRenderMeteor& m : meteors) {
        if (!IsRadiantTrackShown(m, show_associated, show_sporadic)) continue;
        const RadiantPoint b = RadiantMapPoint(m.beginRa, m.beginDec);
        const RadiantPoint e = RadiantMapPoint(m.endRa, m.endDec);
        const double length = std::hypot(b.x - e.x, b.y - e.y);
        // A track whose ends coincide has no direction, and the divisions below would give NaN.
        // Since records are skipped, a ray's index is not its meteor's index.
        if (length <= 0.0) continue;
        rays.push_back({b,
                        {(b.x - e.x) / length, (b.y - e.y) / length},
                        length,
                        m.showerState == tw::ShowerStateShower});
    }
    return rays;
}

std::vector<RadiantCrossing> FindRadiantCrossings(const std::vector<RadiantRay>& all_rays,
                                                  std::size_t max_rays) {
    std::vector<const RadiantRay*> rays;
    // Rounds the division up so that the limit holds: 3200 rays with a limit of 1500 give stride 3
    // and 1067 paired rays. A limit of 0 is treated as 1.
    const std::size_t stride =
        std::max<std::size_t>(1, (all_rays.size() + std::max<std::size_t>(max_rays, 1) - 1) /
                                     std::max<std::size_t>(max_rays, 1));
    for (std::size_t i = 0; i < all_rays.size(); i += stride) rays.push_back(&all_rays[i]);

    std::vector<RadiantCrossing> crossings;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const RadiantRay& a = *rays[i];
        for (std::size_t j = i + 1; j < rays.size(); ++j) {
            const RadiantRay& b = *rays[j];
            // The directions have length 1, so this cross product is the sine of the angle between
            // them.
            const double c = a.direction.x * b.direction.y - a.direction.y * b.direction.x;
            if (std::abs(c) < kParallelLimit) continue;
            const double dx = b.begin.x - a.begin.x;
            const double dy = b.begin.y - a.begin.y;
            // Solves a.begin + t × a.direction = b.begin + u × b.direction, with t and u as
            // distances in map pixels. For a at (0, 0) pointing along (1, 0) and b at (10, -5)
            // pointing along (0, 1), c is 1, t is 10 and u is 5, so they meet at (10, 0). A
            // negative value lies on the meteor's forward side.
            const double t = (dx * b.direction.y - dy * b.direction.x) / c;
            const double u = (dx * a.direction.y - dy * a.direction.x) / c;
            if (t < 0.0 || u < 0.0) continue;
            crossings.push_back({{a.begin.x + t * a.direction.x, a.begin.y + t * a.direction.y},
                                 std::min(a.map_length, b.map_length)});
        }
    }
    return crossings;
}

std::vector<RadiantPoint> VisibleRadiantCrossings(const std::vector<RadiantCrossing>& crossings,
                                                  const RadiantView& view, std::size_t max_points) {
    std::vector<RadiantPoint> visible;
    for (const RadiantCrossing& crossing : crossings) {
        // Must use the same limit as RadiantRay::DrawnAt, or dots would appear where no track is
        // drawn.
        if (crossing.shorter_track * view.zoom < 0.001) continue;
        const RadiantPoint p = view.ToCanvas(crossing.at);
        if (OnCanvas(p)) visible.push_back(p);
    }
    // Here 0 means no limit. Thinning comes after the canvas test, so zooming in can bring back
    // dots that were left out.
    if (max_points == 0 || visible.size() <= max_points) return visible;
    const std::size_t stride = (visible.size() + max_points - 1) / max_points;
    std::vector<RadiantPoint> spaced;
    for (std::size_t i = 0; i < visible.size(); i += stride) spaced.push_back(visible[i]);
    return spaced;
}

// The records themselves are not compared: a caller with new contents must also pass a new
// snapshot number, or the old rays stay.
void RadiantCrossingCache::Update(const std::vector<RadiantRenderMeteor>& meteors,
                                  std::uint64_t snapshot, bool show_associated, bool show_sporadic,
                                  const RadiantView& view) {
    if (!valid_ || snapshot != snapshot_ || show_associated != show_associated_ ||
        show_sporadic != show_sporadic_) {
        rays_ = BuildRadiantRays(meteors, show_associated, show_sporadic);
        crossings_ = FindRadiantCrossings(rays_);
        valid_ = true;
        snapshot_ = snapshot;
        show_associated_ = show_associated;
        show_sporadic_ = show_sporadic;
        // The visible points came from the old crossings, so they must be rebuilt even when the
        // view is unchanged.
        view_valid_ = false;
        ++builds_;
    }
    if (!view_valid_ || !(view == view_)) {
        visible_ = VisibleRadiantCrossings(crossings_, view);
        view_ = view;
        view_valid_ = true;
    }
}

// Each radiant on the canvas gives its own point, while equal texts share one label. Radiants at x
// 400, 410 and 420 with the same code put it at 410; once one leaves the canvas, the label moves
// to the mean of the rest.
RadiantShowerMarks BuildRadiantShowerMarks(const std::vector<RadiantRenderMeteor>& meteors,
                                           const RadiantView& view) {
    struct Accumulator {
        std::string text;
        double sum_x = 0.0;
        double sum_y = 0.0;
        int count = 0;
    };
    RadiantShowerMarks marks;
    std::vector<Accumulator> labels;
    for (const RadiantRenderMeteor& m : meteors) {
        if (m.showerState != tw::ShowerStateShower) continue;
        const RadiantPoint p =
            view.ToCanvas(RadiantMapPoint(m.showerRadiantRa, m.showerRadiantDec));
        if (!OnCanvas(p)) continue;
        marks.points.push_back(p);
        std::string text = m.showerCode;
        if (text.empty() && m.showerIauNo >= 0) text = std::to_string(m.showerIauNo);
        if (text.empty()) continue;
        auto it = std::find_if(labels.begin(), labels.end(),
                               [&text](const Accumulator& a) { return a.text == text; });
        // Inserting may move the vector's storage, so the iterator is taken from insert. A label
        // exists only once a radiant is added to it, which keeps the count above 0 for the
        // division below.
        if (it == labels.end()) it = labels.insert(labels.end(), Accumulator{text});
        it->sum_x += p.x;
        it->sum_y += p.y;
        ++it->count;
    }
    for (const Accumulator& a : labels)
        marks.labels.push_back({a.text, {a.sum_x / a.count, a.sum_y / a.count}});
    return marks;
}

// Records of unknown state enter only the total and perhaps on_sky, so the associated and sporadic
// counts need not add up to the total.
RadiantCounts CountRadiantRecords(const std::vector<RadiantRenderMeteor>& meteors) {
    RadiantCounts counts;
    counts.total = static_cast<int>(meteors.size());
    for (const RadiantRenderMeteor& m : meteors) {
        if (m.showerState == tw::ShowerStateShower) ++counts.associated;
        if (m.showerState == tw::ShowerStateSporadic) ++counts.sporadic;
        if (IsRadiantTrackShown(m, true, true)) ++counts.on_sky;
    }
    return counts;
}
