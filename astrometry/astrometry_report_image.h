#pragma once

// The report image: the event image with a right-ascension/declination grid,
// the projected catalogue stars, the measured stars with their ids, each
// match as a connector with its residual magnified twenty times, the image
// centre, the direction of celestial north and a summary block.

#include "astrometry_report.h"
#include "astrometry_report_raster.h"
#include "astrometry_report_types.h"

namespace tw::astrometry_report {

// Grid line spacing and sampling for a field whose centre-to-corner distance
// is radiusDeg (limited to 0.05..180 degrees first).
struct GridLayout {
    double radiusDeg;
    double stepDeg;    // 0.5 or 1 times a power of ten, within 0.1..15
    double sampleDeg;  // spacing of the points along a line
};
GridLayout ComputeGridLayout(double radiusDeg);

// Ring radius of a catalogue star, pixels: 3 for the faintest star shown,
// growing with brightness up to 24.
float CatalogRingRadius(float faintestMag, float mag);

// Half-size of an observation's square, pixels, from its FWHM.
double ObservationHalfSize(double fwhm);

// A match: connector from the observation o to the catalogue position c,
// an arrowhead at c when they are more than 12 pixels apart, a ring at c.
void DrawMatchConnector(Canvas& canvas, Point o, Point c);

// Draws every layer in place; the canvas is the decoded event image.
void DrawReportImage(Canvas& canvas, const AstrometryReportInput& input,
                     const ReportProjection& projection, const ProjectedPositions& projected,
                     const ObservationLookup& observations, const ReportMetrics& metrics);

}  // namespace tw::astrometry_report
