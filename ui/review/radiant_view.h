// The geometry of the radiant popup of the meteor lists: a plain map of right
// ascension (0 h at the left edge, growing to the right) against declination
// (+90° at the top) on a 1000 × 560 pixel canvas, each meteor's track
// extended backwards from its begin point, and the points where two such
// backward rays meet. Map coordinates are canvas pixels at zoom 1; the view
// maps them to canvas-local pixels as map × zoom + pan. Pure functions and a
// cache; angles of the records are radians.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "detector/shower_state.h"

// The fields of a meteor that the popup draws, copied when it opens so that
// the popup keeps showing them while the list changes.
struct RadiantRenderMeteor {
    std::int32_t id = -1;
    std::int32_t camid = 0;
    std::int32_t showerState = tw::ShowerStateUnknown;  // a tw::ShowerState
    std::int32_t showerIauNo = -1;
    std::string showerCode;
    double beginRa = 0.0;
    double beginDec = 0.0;
    double endRa = 0.0;
    double endDec = 0.0;
    double showerRadiantRa = 0.0;
    double showerRadiantDec = 0.0;
    double showerScore = 0.0;
    double eventTime = 0.0;  // Unix seconds
};

RadiantRenderMeteor ToRadiantRenderMeteor(const Simd::Motion::Meteor& meteor);

inline constexpr double kRadiantCanvasWidth = 1000.0;  // pixels
inline constexpr double kRadiantCanvasHeight = 560.0;
inline constexpr double kRadiantRayLength = 1800.0;  // drawn length at zoom 1, pixels
inline constexpr float kRadiantZoomMin = 1.0f;
inline constexpr float kRadiantZoomMax = 100.0f;
inline constexpr float kRadiantZoomStep = 1.2f;  // per wheel notch
// Pairing every two rays of a long list (a History day may hold 10,000
// meteors, 5·10^7 pairs) would take seconds and leave millions of dots to
// draw each frame. Crossings are therefore found among at most this many
// rays, evenly spaced in snapshot order (every track is still drawn), and
// at most this many crossing dots are drawn, evenly spaced too; the clusters
// that mark a radiant stay where they are.
inline constexpr std::size_t kMaxPairedRays = 1500;
inline constexpr std::size_t kMaxDrawnCrossings = 100000;

struct RadiantPoint {
    double x = 0.0;
    double y = 0.0;
};

// (ra, dec) in radians to map pixels.
RadiantPoint RadiantMapPoint(double ra, double dec);

struct RadiantView {
    float zoom = 1.0f;
    float pan_x = 0.0f;  // canvas-local pixels
    float pan_y = 0.0f;

    RadiantPoint ToCanvas(const RadiantPoint& map) const {
        return {map.x * zoom + pan_x, map.y * zoom + pan_y};
    }
    bool operator==(const RadiantView&) const = default;
};

// Zooms by 1.2 per wheel notch within 1..100, keeping the map point under
// the mouse (canvas-local pixels) where it is.
RadiantView ZoomRadiantView(RadiantView view, float mouse_x, float mouse_y, float wheel);
// Limits the pan so that the map always covers the canvas.
RadiantView ClampRadiantPan(RadiantView view);

// A record the filters let through and that has both end points on the sky.
bool IsRadiantTrackShown(const RadiantRenderMeteor& meteor, bool show_associated,
                         bool show_sporadic);

// One drawn track: its begin point and the unit direction from its end point
// towards its begin point, in map pixels.
struct RadiantRay {
    RadiantPoint begin;
    RadiantPoint direction;
    double map_length = 0.0;  // track length in map pixels
    bool associated = false;
    // A track shorter than a thousandth of a pixel on screen draws nothing.
    bool DrawnAt(float zoom) const { return map_length * zoom >= 0.001; }
};

// Where two backward rays meet, in map pixels, with the shorter of the two
// tracks, so that a view can leave out crossings of rays it does not draw.
struct RadiantCrossing {
    RadiantPoint at;
    double shorter_track = 0.0;
};

// Every pair of rays whose backward extensions meet at or beyond both begin
// points; nearly parallel pairs (|sin| below 1e-4) give none. With more than
// `max_rays` rays only an evenly spaced subset of them is paired.
std::vector<RadiantCrossing> FindRadiantCrossings(const std::vector<RadiantRay>& rays,
                                                  std::size_t max_rays = kMaxPairedRays);

// The rays of a snapshot under the two filters, in snapshot order.
std::vector<RadiantRay> BuildRadiantRays(const std::vector<RadiantRenderMeteor>& meteors,
                                         bool show_associated, bool show_sporadic);

// The crossings of the drawn rays that lie on the canvas, edges included, in
// canvas-local pixels; at most `max_points`, evenly spaced over them.
std::vector<RadiantPoint> VisibleRadiantCrossings(const std::vector<RadiantCrossing>& crossings,
                                                  const RadiantView& view,
                                                  std::size_t max_points = kMaxDrawnCrossings);

// Keeps the rays and crossings of one snapshot and filter setting, and the
// visible crossings of one view, so that a popup over thousands of meteors
// does not pair every two rays again on every frame.
class RadiantCrossingCache {
  public:
    // Rebuilds what the snapshot, the filters or the view changed.
    void Update(const std::vector<RadiantRenderMeteor>& meteors, std::uint64_t snapshot,
                bool show_associated, bool show_sporadic, const RadiantView& view);

    const std::vector<RadiantRay>& Rays() const { return rays_; }
    const std::vector<RadiantPoint>& Visible() const { return visible_; }
    // Times the pairs were computed (for tests).
    std::size_t Builds() const { return builds_; }

  private:
    bool valid_ = false;
    std::uint64_t snapshot_ = 0;
    bool show_associated_ = true;
    bool show_sporadic_ = true;
    bool view_valid_ = false;
    RadiantView view_;
    std::vector<RadiantRay> rays_;
    std::vector<RadiantCrossing> crossings_;
    std::vector<RadiantPoint> visible_;
    std::size_t builds_ = 0;
};

// One label of the shower radiants on the canvas: the mean canvas-local
// position of the radiants that carry it.
struct RadiantShowerLabel {
    std::string text;
    RadiantPoint at;
};

// The shower radiants of associated records that lie on the canvas (edges
// included), in canvas-local pixels, and their labels: the shower code, or the
// IAU number without a code, or none.
struct RadiantShowerMarks {
    std::vector<RadiantPoint> points;
    std::vector<RadiantShowerLabel> labels;  // in order of first appearance
};
RadiantShowerMarks BuildRadiantShowerMarks(const std::vector<RadiantRenderMeteor>& meteors,
                                           const RadiantView& view);

// The header counts: records, associated (state 1) and sporadic (state 0).
struct RadiantCounts {
    int total = 0;
    int associated = 0;
    int sporadic = 0;
    int on_sky = 0;  // with both end points on the sky (a calibrated camera's)
};
RadiantCounts CountRadiantRecords(const std::vector<RadiantRenderMeteor>& meteors);
