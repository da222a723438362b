#include "shower_association.h"

#include <algorithm>
#include <cmath>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"
#include "sky_vector.h"

using namespace astro_detail;

namespace {

// Squared escape speed used to turn a geocentric speed into the entry speed,
// m^2/s^2 (about 11.099 km/s).
constexpr double kEscapeSpeedSquared = 123192522.25622007;
constexpr double kWgs84EquatorialRadius = 6378137.0;
constexpr double kWgs84EccentricitySquared = 0.0066943799901378;

// Into [0, 360) for a finite angle; NaN stays NaN.
double Degrees360(double degrees) {
    return WrapTo(degrees, 360.0);
}

// A window whose end lies before its begin runs through solar longitude 0.
// Comparisons with NaN are false, so a window without bounds is never active.
bool IsActive(const ShowerRecord& row, double sol) {
    const double begin = Degrees360(row.solBegin);
    const double end = Degrees360(row.solEnd);
    if (end >= begin) return begin <= sol && sol <= end;
    return sol >= begin || sol <= end;
}

// Everything about the meteor and the station that does not depend on the
// shower being tested.
struct MeteorGeometry {
    Vec3 begin;
    Vec3 end;
    Vec3 normal;  // unit normal of the meteor's great circle
    double arc;   // radians between begin and end
    double beginAltitude;
    double endAltitude;
    double latitude;
    double lst;
    double earthRadius;     // local radius N of the ellipsoid, metres
    double observerRadius;  // N plus the station's altitude
    double duration;
};

// Mean of the two heights, metres, that the sine rule gives for a path of
// the entry speed times the duration.
double MeanHeight(const MeteorGeometry& m, double entrySpeed, double thetaBegin, double thetaEnd) {
    const double path = std::max(entrySpeed * std::max(m.duration, 0.001), 1.0);
    const double sinArc = std::sin(m.arc);
    const auto height = [&](double range, double altitude) {
        const double r2 = range * range + m.observerRadius * m.observerRadius -
                          2.0 * range * m.observerRadius * std::cos(altitude + kPi / 2.0);
        return std::fabs(std::sqrt(std::max(r2, 0.0)) - m.earthRadius);
    };
    const double heightBegin = height(path * std::sin(thetaEnd) / sinArc, m.beginAltitude);
    const double heightEnd = height(path * std::sin(thetaBegin) / sinArc, m.endAltitude);
    return (heightBegin + heightEnd) / 2.0;
}

struct Candidate {
    double score;
    double separation;  // degrees
    double ra;          // apparent radiant, radians
    double dec;
};

// The row's score when it passes every test; false when it is ruled out.
bool ScoreRow(const ShowerRecord& row, double sol, const MeteorGeometry& m, double maxRadiantSepDeg,
              double heightWeight, Candidate& out) {
    if (!IsActive(row, sol)) return false;

    double fromPeak = sol - Degrees360(row.solPeak);
    if (fromPeak > 180.0) fromPeak -= 360.0;
    if (fromPeak < -180.0) fromPeak += 360.0;

    const double raGeo = Degrees360(row.raPeak + row.dRa * fromPeak);
    const double decGeo = row.decPeak + row.dDec * fromPeak;
    if (std::fabs(decGeo) > 89.9) return false;

    const double vg = std::max((row.vg + row.dVg * fromPeak) * 1000.0, 1000.0);
    const double vInf = std::sqrt(vg * vg + kEscapeSpeedSquared);

    // Zenith attraction: the Earth's pull bends the apparent radiant towards
    // the zenith.
    double altGeo = 0.0;
    double azGeo = 0.0;
    RaDecToAltAz(raGeo * kDegToRad, decGeo * kDegToRad, m.latitude, m.lst, altGeo, azGeo);
    const double zenith = kPi / 2.0 - altGeo;
    const double altApparent =
        2.0 * std::atan2(std::tan(zenith / 2.0) * (vInf - vg), vg + vInf) - zenith + kPi / 2.0;
    if (altApparent < 0.0) return false;

    double raApparent = 0.0;
    double decApparent = 0.0;
    AltAzToRaDec(altApparent, azGeo, m.latitude, m.lst, raApparent, decApparent);
    const Vec3 radiant = UnitVector(raApparent, decApparent);

    const double separation =
        std::asin(std::min(std::fabs(Dot(m.normal, radiant)), 1.0)) * kRadToDeg;
    if (separation > maxRadiantSepDeg) return false;

    // The meteor must fly away from the radiant.
    const double thetaBegin = std::acos(ClampUnit(Dot(m.begin, radiant)));
    const double thetaEnd = std::acos(ClampUnit(Dot(m.end, radiant)));
    if (thetaBegin > thetaEnd) return false;

    const double meanHeight = MeanHeight(m, vInf, thetaBegin, thetaEnd);
    if (meanHeight <= 0.0) return false;

    const double v = std::max(vInf / 1000.0, 1.0);
    const double v3 = v * v * v;
    const double lower = (0.3743 * v + 59.4751 - 11193.7365 / v3) * 1000.0;
    const double upper = (0.4081 * v + 97.8411 - 20919.3867 / v3) * 1000.0;
    if (meanHeight < 0.75 * lower || meanHeight > 1.25 * upper) return false;

    out.score = std::fabs(meanHeight - (upper + lower) / 2.0) * heightWeight / 1000.0 + separation;
    out.separation = separation;
    out.ra = raApparent;
    out.dec = decApparent;
    return true;
}

}  // namespace

ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg,
                                              double heightWeight) {
    return AssociateMeteorShower(
        meteor, station, maxRadiantSepDeg, heightWeight,
        std::span<const ShowerRecord>(kBuiltinShowers, kBuiltinShowersCount));
}

ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg,
                                              double heightWeight,
                                              std::span<const ShowerRecord> showers) {
    ShowerAssociationResult result;
    if (meteor.beginRa == 0.0 && meteor.beginDec == 0.0 && meteor.endRa == 0.0 &&
        meteor.endDec == 0.0)
        return result;

    const double jd = UnixToJD(meteor.eventTime);
    const double sol = Degrees360(SolarLongitudeDeg(jd));
    result.sol = sol;

    MeteorGeometry m{};
    m.begin = UnitVector(meteor.beginRa, meteor.beginDec);
    m.end = UnitVector(meteor.endRa, meteor.endDec);
    m.arc = std::acos(ClampUnit(Dot(m.begin, m.end)));
    if (m.arc < 1e-6) return result;

    m.latitude = static_cast<double>(station.latitude) * kDegToRad;
    m.lst = LMST(jd, static_cast<double>(station.longitude) * kDegToRad);
    double azimuth = 0.0;
    RaDecToAltAz(meteor.beginRa, meteor.beginDec, m.latitude, m.lst, m.beginAltitude, azimuth);
    RaDecToAltAz(meteor.endRa, meteor.endDec, m.latitude, m.lst, m.endAltitude, azimuth);

    const double sinLat = std::sin(m.latitude);
    m.earthRadius =
        kWgs84EquatorialRadius / std::sqrt(1.0 - kWgs84EccentricitySquared * sinLat * sinLat);
    m.observerRadius = m.earthRadius + static_cast<double>(station.altitude);
    m.duration = meteor.duration;

    const Vec3 normal = Cross(m.begin, m.end);
    const double normalLength = std::sqrt(Dot(normal, normal));
    if (normalLength < 1e-8) return result;
    m.normal = {normal.x / normalLength, normal.y / normalLength, normal.z / normalLength};

    const ShowerRecord* best = nullptr;
    Candidate bestCandidate{1e30, 0.0, 0.0, 0.0};
    bool found = false;
    for (const ShowerRecord& row : showers) {
        Candidate candidate{};
        if (!ScoreRow(row, sol, m, maxRadiantSepDeg, heightWeight, candidate)) continue;
        found = true;
        if (candidate.score < bestCandidate.score) {
            bestCandidate = candidate;
            best = &row;
        }
    }

    if (found && best != nullptr) {
        result.state = tw::ShowerStateShower;
        result.iauNo = best->iauNo;
        result.code = best->code;
        result.score = bestCandidate.score;
        result.radiantSep = bestCandidate.separation;
        result.radiantRa = bestCandidate.ra;
        result.radiantDec = bestCandidate.dec;
        return result;
    }
    result.state = tw::ShowerStateSporadic;
    result.code = "SPO";
    return result;
}
