/*
 * Converts Unix time to Julian dates and sidereal time, and J2000 right ascension and declination
 * to and from the altitude and azimuth of a station. The forward path runs precession, nutation,
 * the turn into the horizon frame and then refraction; the way back undoes these in reverse order.
 * Nothing is kept between calls, and several functions overwrite the coordinates they are given.
 * The two refraction functions at the end are built on this pair of conversions, one by going
 * there and back, the other by iterating on the first.
 */
#include "diduvu_astrometry.h"

#include <cmath>

#include "angle_wrap.h"

using namespace astro_detail;

namespace {

double CenturiesSinceJ2000(double jd) {
    return (jd - kJ2000Jd) / 36525.0;
}

// Refraction of a true altitude, radians.
double Refraction(double trueAltitude) {
    double h = trueAltitude * kRadToDeg;
    // The floor keeps the inner quotient away from its pole at -5.11 degrees. At -0.5 the sum is
    // -0.5 + 10.3 / 4.61 = 1.73 degrees, which gives about 33.7 arcminutes, and lower altitudes
    // get that same value.
    if (h < -0.5) h = -0.5;
    const double arcmin = 1.02 / std::tan((h + 10.3 / (h + 5.11)) * kDegToRad);
    return arcmin / 60.0 * kDegToRad;
}

struct NutationTerms {
    double dpsi;
    double deps;
    double obliquity;  // true obliquity of the ecliptic
};

NutationTerms NutationAt(double jd) {
    NutationTerms n{};
    Nutation(jd, n.dpsi, n.deps);
    n.obliquity = (23.439291 - 0.0130042 * CenturiesSinceJ2000(jd)) * kDegToRad + n.deps;
    return n;
}

}  // namespace

double UnixToJD(double unix_seconds) {
    return unix_seconds / 86400.0 + kUnixEpochJd;
}

double GMST(double jd) {
    const double d = jd - kJ2000Jd;
    const double t = d / 36525.0;
    // The sum stays in degrees until the return. The day term adds a little over a full turn per
    // day, so after 10000 days it stands at about 3.6 million degrees before the wrap.
    double theta = 280.46061837 + 360.98564736629 * d;
    theta += 0.000387933 * t * t;
    theta += t * t * t / -38710000.0;
    return WrapTo(theta, 360.0) * kDegToRad;
}

double LMST(double jd, double lon) {
    return WrapTo(GMST(jd) + lon, kTwoPi);
}

double SolarLongitudeDeg(double jd) {
    const double d = jd - kJ2000Jd;
    const double l = WrapTo(280.46 + 0.9856474 * d, 360.0);
    const double g = WrapTo(357.528 + 0.9856003 * d, 360.0) * kDegToRad;
    return WrapTo(l + 1.915 * std::sin(g) + 0.02 * std::sin(2.0 * g), 360.0);
}

double RaToHA(double ra, double lst) {
    return WrapTo(lst - ra, kTwoPi);
}

void RaDecToAltAz(double ra, double dec, double lat, double lst, double& alt, double& az) {
    const double h = RaToHA(ra, lst);
    alt = std::asin(std::sin(dec) * std::sin(lat) + std::cos(dec) * std::cos(lat) * std::cos(h));
    // The arc cosine covers only half a turn, so the sign of sin(h) picks the side. With lat, dec
    // and alt at 0 and an hour angle of 90 degrees, a is 90 and az becomes 270: azimuth runs from
    // north through east, and a setting star is in the west.
    const double a = std::acos(ClampUnit((std::sin(dec) - std::sin(lat) * std::sin(alt)) /
                                         (std::cos(lat) * std::cos(alt))));
    az = std::sin(h) > 0.0 ? kTwoPi - a : a;
}

void AltAzToRaDec(double alt, double az, double lat, double lst, double& ra, double& dec) {
    dec = std::asin(std::sin(alt) * std::sin(lat) + std::cos(alt) * std::cos(lat) * std::cos(az));
    const double hp = std::acos(ClampUnit((std::sin(alt) - std::sin(lat) * std::sin(dec)) /
                                          (std::cos(lat) * std::cos(dec))));
    // An azimuth in the eastern half means the star has yet to cross the meridian, so its hour
    // angle is mirrored into the upper half of the turn.
    const double h = std::sin(az) > 0.0 ? kTwoPi - hp : hp;
    ra = WrapTo(lst - h, kTwoPi);
}

double AngularSep(double ra1, double dec1, double ra2, double dec2) {
    return std::acos(ClampUnit(std::sin(dec1) * std::sin(dec2) +
                               std::cos(dec1) * std::cos(dec2) * std::cos(ra1 - ra2)));
}

void PrecessRaDec(double jdFrom, double jdTo, double& ra, double& dec) {
    const double t = (jdTo - jdFrom) / 36525.0;
    // 1e-12 centuries is about 3 ms; for so short a step the inputs stay as given, and ra is not
    // wrapped either.
    if (std::fabs(t) < 1e-12) return;
    const double T = CenturiesSinceJ2000(jdFrom);
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double base = (2306.2181 + 1.39656 * T - 0.000139 * T * T) * t;
    const double zeta = (base + (0.30188 - 0.000344 * T) * t2 + 0.017998 * t3) * kArcsecToRad;
    const double z = (base + (1.09468 + 0.000066 * T) * t2 + 0.018203 * t3) * kArcsecToRad;
    const double theta = ((2004.3109 - 0.8533 * T - 0.000217 * T * T) * t -
                          (0.42665 + 0.000217 * T) * t2 - 0.041833 * t3) *
                         kArcsecToRad;

    const double a = ra + zeta;
    const double cos_dec = std::cos(dec);
    const double sin_dec = std::sin(dec);
    const double ra_new =
        std::atan2(std::sin(a) * cos_dec,
                   std::cos(theta) * cos_dec * std::cos(a) - std::sin(theta) * sin_dec) +
        z;
    dec = std::asin(ClampUnit(std::sin(theta) * cos_dec * std::cos(a) + std::cos(theta) * sin_dec));
    ra = WrapTo(ra_new, kTwoPi);
}

void Nutation(double jd, double& dpsi, double& deps) {
    const double t = CenturiesSinceJ2000(jd);
    const double omega = (125.04452 - 1934.136261 * t) * kDegToRad;
    const double l = (280.4665 + 36000.7698 * t) * kDegToRad;
    const double lp = (218.3165 + 481267.8813 * t) * kDegToRad;
    dpsi = (-17.2 * std::sin(omega) - 1.32 * std::sin(2.0 * l) - 0.23 * std::sin(2.0 * lp) +
            0.21 * std::sin(2.0 * omega)) *
           kArcsecToRad;
    deps = (9.2 * std::cos(omega) + 0.57 * std::cos(2.0 * l) + 0.1 * std::cos(2.0 * lp) -
            0.09 * std::cos(2.0 * omega)) *
           kArcsecToRad;
}

double RefractionTrueToApparent(double trueAltitude) {
    return Refraction(trueAltitude);
}

void TrueRaDecToApparentAltAz(double jd, double lat, double lon, bool refraction, double ra,
                              double dec, double& alt, double& az) {
    double ra_p = ra;
    double dec_p = dec;
    PrecessRaDec(kJ2000Jd, jd, ra_p, dec_p);

    const NutationTerms n = NutationAt(jd);
    const double ra_a = ra_p + n.dpsi * std::cos(n.obliquity);
    const double dec_a =
        dec_p + n.dpsi * std::sin(n.obliquity) * std::cos(ra_a) + n.deps * std::sin(ra_a);

    RaDecToAltAz(ra_a, dec_a, lat, LMST(jd, lon), alt, az);
    if (refraction) alt += Refraction(alt);
}

void ApparentAltAzToTrueRaDec(double jd, double lat, double lon, bool refraction, double alt,
                              double az, double& ra, double& dec) {
    if (refraction) {
        // Solve h + R(h) = alt; R changes slowly with h, so eight fixed-point
        // steps reach the floor of double precision above the horizon.
        double h = alt;
        for (int step = 0; step < 8; ++step) h = alt - Refraction(h);
        alt = h;
    }
    double ra_a = 0.0;
    double dec_a = 0.0;
    AltAzToRaDec(alt, az, lat, LMST(jd, lon), ra_a, dec_a);

    const NutationTerms n = NutationAt(jd);
    // The offsets are evaluated at ra_a, the same angle the forward conversion used for them, so
    // subtracting them undoes that step without iteration.
    dec = dec_a - (n.dpsi * std::sin(n.obliquity) * std::cos(ra_a) + n.deps * std::sin(ra_a));
    ra = ra_a - n.dpsi * std::cos(n.obliquity);
    PrecessRaDec(jd, kJ2000Jd, ra, dec);
}

// Refraction is put in on the way to the horizon and left in on the way back, so the shift in
// altitude ends up as a shift in ra and dec.
void ApplyRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec) {
    double alt = 0.0;
    double az = 0.0;
    TrueRaDecToApparentAltAz(jd, lat, lon, true, ra, dec, alt, az);
    ApparentAltAzToTrueRaDec(jd, lat, lon, false, alt, az, ra, dec);
}

// Each of the five rounds sends the estimate through ApplyRefractionRaDec and adds what still
// separates the result from the target. If an estimate of 10.00 is seen at 10.02 while the target
// is 10.00, the next estimate is 9.98.
void RemoveRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec) {
    const double ra0 = ra;
    const double dec0 = dec;
    double est_ra = ra0;
    double est_dec = dec0;
    for (int step = 0; step < 5; ++step) {
        double seen_ra = est_ra;
        double seen_dec = est_dec;
        ApplyRefractionRaDec(jd, lat, lon, seen_ra, seen_dec);
        // The seen RA comes back in [0, 2pi); near RA 0 the plain difference
        // would jump by a full turn.
        est_ra += WrapToPi(ra0 - seen_ra);
        est_dec += dec0 - seen_dec;
    }
    ra = WrapTo(est_ra, kTwoPi);
    dec = est_dec;
}
