/*
 * Converts meteor records into curves and markers for a sinusoidal sky map that is cut at RA 12h.
 * Each usable record yields a trail along its great circle and, for a shower whose radiant lies
 * behind the start, an arc back towards that radiant. Directions are handled as unit vectors and
 * projected only when a sample is appended, so the poles and the RA wrap need no special case in
 * the arc geometry. While the records are read, one candidate per shower is kept, and the markers
 * are built from these at the end.
 */
#include "single_station_radiants.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"
#include "sky_vector.h"

using namespace astro_detail;

namespace {

// Moves an atan2 result from [-pi, pi] to [0, 2 pi].
double WrapNegative(double angle) {
    return angle < 0.0 ? angle + kTwoPi : angle;
}

// The plot longitude of a right ascension: lambda in [-pi, pi), 0 at RA 0.
double PlotLongitude(double ra) {
    // RA grows towards negative lambda: RA 90 degrees gives -90, RA 270 gives 90, and RA 180 falls
    // on the cut at -180.
    return WrapTo(kPi - ra, kTwoPi) - kPi;
}

double RaOf(const Vec3& p) {
    return WrapNegative(std::atan2(p.y, p.x));
}
double DecOf(const Vec3& p) {
    // Rounding can push z slightly past 1, where asin would return NaN, hence the clamp.
    return std::asin(ClampUnit(p.z));
}

bool ValidPosition(double ra, double dec) {
    return std::isfinite(ra) && ra >= 0.0 && ra <= kTwoPi && std::isfinite(dec) &&
           std::fabs(dec) <= kPi / 2.0;
}

// Builds a curve sample by sample, splitting it where it crosses the cut at
// RA 12h: the crossing gets a point on each edge at the interpolated
// declination.
class CurveBuilder {
  public:
    // Starts with one empty segment so that back() is valid from the first sample on.
    CurveBuilder() : curve_(1) {}

    void Append(double lambda, double dec) {
        // Neighbouring samples lie close together, so a jump of more than half a turn means the
        // cut was crossed. From lambda -170 to 170 degrees, the edge is -180 and the new sample
        // unwraps to -190, so the crossing lies halfway; declinations 10 and 20 give 15 there. The
        // old segment ends at -180 and the new one starts at 180.
        if (has_ && std::fabs(lambda - lastLambda_) > kPi) {
            const double edge = lastLambda_ < 0.0 ? -kPi : kPi;
            const double unwrapped = lambda > lastLambda_ ? lambda - kTwoPi : lambda + kTwoPi;
            const double crossingDec =
                lastDec_ + (dec - lastDec_) * (edge - lastLambda_) / (unwrapped - lastLambda_);
            curve_.back().push_back({edge * std::cos(crossingDec), crossingDec});
            curve_.emplace_back();
            curve_.back().push_back({-edge * std::cos(crossingDec), crossingDec});
        }
        curve_.back().push_back({lambda * std::cos(dec), dec});
        lastLambda_ = lambda;
        lastDec_ = dec;
        has_ = true;
    }

    void Append(const Vec3& direction) {
        const Vec3 p = Normalized(direction);
        Append(PlotLongitude(RaOf(p)), DecOf(p));
    }

    // The curve without segments of fewer than two points.
    EquatorialPlotCurve Finish() {
        std::erase_if(curve_, [](const auto& segment) { return segment.size() < 2; });
        // Moves the member out instead of copying it, so the builder must not be used afterwards.
        return std::move(curve_);
    }

  private:
    EquatorialPlotCurve curve_;
    double lastLambda_ = 0.0;
    double lastDec_ = 0.0;
    bool has_ = false;
};

// The arc leaving p in the direction of the unit tangent t, sampled at most
// one degree apart.
EquatorialPlotCurve ProjectArc(const Vec3& p, const Vec3& t, double angle) {
    // An arc of 2.5 degrees gets 3 steps and 4 samples. The minimum of one step keeps the division
    // below valid for a zero angle. Both p and t must be unit vectors at right angles, or the
    // samples leave the great circle.
    const int n = static_cast<int>(std::ceil(angle / kDegToRad));
    const int steps = n >= 2 ? n : 1;
    CurveBuilder builder;
    for (int j = 0; j <= steps; ++j) {
        const double theta = j * angle / steps;
        builder.Append(p * std::cos(theta) + t * std::sin(theta));
    }
    return builder.Finish();
}

// The circle of angular radius rho around (ra, dec), every two degrees.
EquatorialPlotCurve RadiusCircle(double ra, double dec, double rho) {
    const Vec3 centre = UnitVector(ra, dec);
    const Vec3 east{-std::sin(ra), std::cos(ra), 0.0};
    const Vec3 north{-std::sin(dec) * std::cos(ra), -std::sin(dec) * std::sin(ra), std::cos(dec)};
    CurveBuilder builder;
    // The last sample, at 360 degrees, repeats the first and closes the circle.
    for (int j = 0; j <= 360; j += 2) {
        const double theta = j * kDegToRad;
        const Vec3 u = north * std::cos(theta) + east * std::sin(theta);
        builder.Append(centre * std::cos(rho) + u * std::sin(rho));
    }
    return builder.Finish();
}

// The row points into the caller's records, so a candidate is valid only while that vector is
// unchanged. It stays null until a finite altitude is seen.
struct MarkerCandidate {
    const RadiantTrackRecord* row = nullptr;
    double altitude = -std::numeric_limits<double>::infinity();
};

using MarkerKey = std::pair<std::int32_t, std::string>;

bool IsValidRow(const RadiantTrackRecord& row) {
    if (!(std::isfinite(row.eventTime) && row.eventTime > 0.0)) return false;
    // Four zeros stand for a track without sky positions, the same convention that the shower
    // association uses.
    if (row.beginRa == 0.0 && row.beginDec == 0.0 && row.endRa == 0.0 && row.endDec == 0.0)
        return false;
    return ValidPosition(row.beginRa, row.beginDec) && ValidPosition(row.endRa, row.endDec);
}

// The back-projection from the start towards the radiant, when the radiant
// lies behind the start along the great circle.
void AddBackProjection(SingleStationRadiantTrack& track, const Vec3& begin, const Vec3& tangent,
                       const Vec3& radiant) {
    // Angle from the start backwards along the great circle to the point nearest the radiant. For
    // a start at RA 10 degrees on the equator moving to RA 20, a radiant at RA 350 gives 20
    // degrees; one at RA 40 gives 330, which is ahead of the start and is dropped.
    const double phi = WrapNegative(std::atan2(Dot(radiant, -tangent), Dot(radiant, begin)));
    if (phi > kPi) return;
    track.backProjection = ProjectArc(begin, -tangent, phi);
    const Vec3 nearest = Normalized(begin * std::cos(phi) - tangent * std::sin(phi));
    track.backProjectionEnd = ProjectEquatorialSinusoidal(RaOf(nearest), DecOf(nearest));
    track.hasBackProjectionEnd = true;
}

// Must run before the track is added, because an empty track list marks the first event. Solar
// longitudes follow their event times and are not compared themselves, so firstSol may exceed
// lastSol when the range runs through 0.
void UpdateTimeRange(SingleStationRadiantPlot& plot, double eventTime) {
    const double sol = SolarLongitudeDeg(UnixToJD(eventTime));
    if (plot.tracks.empty()) {
        plot.firstEventTime = plot.lastEventTime = eventTime;
        plot.firstSol = plot.lastSol = sol;
        return;
    }
    if (eventTime < plot.firstEventTime) {
        plot.firstEventTime = eventTime;
        plot.firstSol = sol;
    }
    if (eventTime > plot.lastEventTime) {
        plot.lastEventTime = eventTime;
        plot.lastSol = sol;
    }
}

}  // namespace

int ClassifyRadiantTrack(const RadiantTrackRecord& record) {
    // A shower state without a code falls through to unknown, so such a track gets neither a
    // back-projection nor a marker.
    if (record.showerState == tw::ShowerStateShower && !record.showerCode.empty())
        return tw::ShowerStateShower;
    if (record.showerState == tw::ShowerStateSporadic) return tw::ShowerStateSporadic;
    return tw::ShowerStateUnknown;
}

bool IsSingleStationRadiantTrackVisible(const SingleStationRadiantTrack& track, bool showSporadic,
                                        bool showUnknown) {
    if (track.trackClass == tw::ShowerStateSporadic) return showSporadic;
    if (track.trackClass == tw::ShowerStateUnknown) return showUnknown;
    return true;
}

EquatorialPlotPoint ProjectEquatorialSinusoidal(double ra, double dec) {
    const double lambda = PlotLongitude(ra);
    return {lambda * std::cos(dec), dec};
}

SingleStationRadiantPlot BuildSingleStationRadiantPlot(
    const std::vector<RadiantTrackRecord>& records, const SingleStationRadiantOptions& options) {
    SingleStationRadiantPlot plot;
    std::map<MarkerKey, MarkerCandidate> candidates;
    const double latitude = options.latitudeDeg * kDegToRad;
    const double longitude = options.longitudeDeg * kDegToRad;

    for (const RadiantTrackRecord& row : records) {
        if (!IsValidRow(row)) {
            ++plot.skippedCount;
            continue;
        }
        const Vec3 begin = UnitVector(row.beginRa, row.beginDec);
        const Vec3 end = UnitVector(row.endRa, row.endDec);
        const double c = ClampUnit(Dot(begin, end));
        const double arc = std::acos(c);
        // Coincident or opposite ends define no single great circle, and the tangent below would
        // have almost no length to normalise.
        if (arc < 1e-7 || kPi - arc < 1e-7) {
            ++plot.skippedCount;
            continue;
        }
        // Removing the part of the end vector along the start leaves the direction of flight, at
        // right angles to the start.
        const Vec3 tangent = Normalized(end - begin * c);

        SingleStationRadiantTrack track;
        track.eventTime = row.eventTime;
        track.trackClass = ClassifyRadiantTrack(row);
        track.iauNo = row.showerIauNo;
        track.code = row.showerCode;
        track.trail = ProjectArc(begin, tangent, arc);

        if (track.trackClass == tw::ShowerStateShower &&
            ValidPosition(row.showerRadiantRa, row.showerRadiantDec)) {
            AddBackProjection(track, begin, tangent,
                              UnitVector(row.showerRadiantRa, row.showerRadiantDec));
            const double lst = LMST(UnixToJD(row.eventTime), longitude);
            double altitude = 0.0;
            double azimuth = 0.0;
            RaDecToAltAz(row.showerRadiantRa, row.showerRadiantDec, latitude, lst, altitude,
                         azimuth);
            MarkerCandidate& candidate = candidates[MarkerKey{row.showerIauNo, row.showerCode}];
            // The apparent radiant shifts with time through zenith attraction, which weakens as
            // the radiant climbs, so the record with the highest radiant represents the shower.
            // Equal altitudes keep the earlier record.
            if (std::isfinite(altitude) &&
                (candidate.row == nullptr || altitude > candidate.altitude)) {
                candidate.row = &row;
                candidate.altitude = altitude;
            }
        }

        UpdateTimeRange(plot, row.eventTime);
        plot.tracks.push_back(std::move(track));
    }

    const double rho = options.markerRadiusDeg * kDegToRad;
    // The map is ordered by shower number, then code, so the marker order does not depend on the
    // record order.
    for (const auto& [key, candidate] : candidates) {
        if (candidate.row == nullptr) continue;
        const RadiantTrackRecord& row = *candidate.row;
        SingleStationShowerMarker marker;
        marker.iauNo = row.showerIauNo;
        marker.code = row.showerCode;
        marker.radiantRa = row.showerRadiantRa;
        marker.radiantDec = row.showerRadiantDec;
        marker.radiantPoint =
            ProjectEquatorialSinusoidal(row.showerRadiantRa, row.showerRadiantDec);
        marker.radiusCircle = RadiusCircle(row.showerRadiantRa, row.showerRadiantDec, rho);
        plot.markers.push_back(std::move(marker));
    }
    return plot;
}
