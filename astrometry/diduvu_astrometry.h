#pragma once

// Time and sky coordinates: Unix time, Julian date and mean sidereal time;
// J2000 right ascension and declination to and from the horizontal
// coordinates of a station, with precession (IAU 1976), a four-term nutation
// and Saemundsson's refraction. Angles are radians unless a name ends in Deg;
// Julian dates are UTC. Pure functions: no allocation, no state, non-numbers
// propagate.

double UnixToJD(double unix_seconds);
double GMST(double jd);
double LMST(double jd, double lon);
double SolarLongitudeDeg(double jd);
double RaToHA(double ra, double lst);

void RaDecToAltAz(double ra, double dec, double lat, double lst, double& alt, double& az);
void AltAzToRaDec(double alt, double az, double lat, double lst, double& ra, double& dec);
double AngularSep(double ra1, double dec1, double ra2, double dec2);

void PrecessRaDec(double jdFrom, double jdTo, double& ra, double& dec);
void Nutation(double jd, double& dpsi, double& deps);

// Refraction to add to a true altitude; below -0.5 degrees the value at -0.5.
double RefractionTrueToApparent(double trueAltitude);

void TrueRaDecToApparentAltAz(double jd, double lat, double lon, bool refraction, double ra,
                              double dec, double& alt, double& az);
void ApparentAltAzToTrueRaDec(double jd, double lat, double lon, bool refraction, double alt,
                              double az, double& ra, double& dec);

// The J2000 position at which a star at (ra, dec) is seen through the
// atmosphere, and its inverse.
void ApplyRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec);
void RemoveRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec);
