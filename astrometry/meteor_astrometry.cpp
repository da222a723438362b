/*
 * Turns the pixel ends of a detected meteor into sky positions and derives its angular speed, peak
 * magnitude and shower from them. Every precondition is tested before the first write, so a failed
 * call leaves the meteor as it was. After that the order matters: the two ends are mapped first,
 * because the speed and the shower association read the RA/Dec stored by that step. One image
 * centre, half the snapshot's width and height, serves both the mapping and the vignetting
 * distance.
 */
#include "meteor_astrometry.h"

#include <cmath>
#include <memory>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"
#include "diduvu_projection.h"
#include "shower_association.h"

using namespace astro_detail;

namespace {

// Image pixels to J2000 sky positions through the calibration, re-pointed to
// the event's time and the station's site.
class PixelToSkyMapper {
  public:
    // The distortion model is held by reference, so the solution must outlive the mapper; the
    // caller's shared snapshot pointer ensures this. The pointing is computed once here and reused
    // for both ends of the track.
    PixelToSkyMapper(const PlateCalibSolution& solution, const StationCfg& station,
                     double eventTime, double cx, double cy)
        : distortion_(solution.distortion), cx_(cx), cy_(cy) {
        context_.lat_rad = static_cast<double>(station.latitude) * kDegToRad;
        context_.lon_rad = static_cast<double>(station.longitude) * kDegToRad;
        context_.jd = UnixToJD(eventTime);
        context_.refraction = true;
        CorrectedPointingModel(solution.pointing, context_, cx_, cy_, pointing_, &distortion_);
    }

    // The steps undo the optical path from the sensor outwards: lens distortion on the offset from
    // the centre, then the projection, then refraction, which needs a sky position to work on.
    void Map(double x, double y, double& ra, double& dec) const {
        double dx = x - cx_;
        double dy = y - cy_;
        RemoveDistortion(distortion_, cx_, cy_, dx, dy);
        PixelToSky(pointing_, cx_ + dx, cy_ + dy, cx_, cy_, ra, dec);
        RemoveRefractionRaDec(context_.jd, context_.lat_rad, context_.lon_rad, ra, dec);
    }

  private:
    const DistortionModel& distortion_;
    double cx_;
    double cy_;
    ProjectionContext context_;
    PlatePointingModel pointing_;
};

bool IsUsableFor(const CalibrationSnapshot& snapshot, const Simd::View<Simd::MiAllocator>& image) {
    // The sign is tested before the casts below, since a negative size would turn into a huge
    // unsigned one.
    if (snapshot.image_width <= 0 || snapshot.image_height <= 0) return false;
    if (static_cast<std::size_t>(snapshot.image_width) != image.width ||
        static_cast<std::size_t>(snapshot.image_height) != image.height)
        return false;
    const PlateCalibSolution& solution = snapshot.solution;
    return solution.converged && solution.pointing.scale_x > 0.0 && solution.pointing.scale_y > 0.0;
}

// Arcseconds per second along the track. The RA difference is taken the
// short way round, so a track across RA 0 keeps its true length.
double AngularSpeed(const Simd::Motion::Meteor& meteor) {
    const double dRa = WrapToPi(meteor.endRa - meteor.beginRa);
    const double dDec = meteor.endDec - meteor.beginDec;
    // Treats the short track as flat and shrinks the RA difference by the cosine of the mean
    // declination. From RA 359 to 1 degrees at declination 60, the difference is 2 degrees, the
    // length 1 degree, and over 0.5 s the speed is 7200.
    const double m = std::cos((meteor.beginDec + meteor.endDec) * 0.5);
    return std::sqrt((m * dRa) * (m * dRa) + dDec * dDec) * kRadToDeg * kArcsecPerDeg /
           meteor.duration;
}

// The brightest track sample (the earliest of equal ones) gives the
// magnitude, corrected for vignetting at its distance from the centre.
void MeasurePeakMagnitude(Simd::Motion::Meteor& meteor, const PlateCalibSolution& solution,
                          double cx, double cy) {
    if (!solution.photom_valid || meteor.track.empty()) return;
    const Simd::Motion::TPoint* brightest = &meteor.track.front();
    for (const Simd::Motion::TPoint& sample : meteor.track) {
        if (sample.bsum > brightest->bsum) brightest = &sample;
    }
    // Without positive brightness there is no logarithmic magnitude to form, so the field keeps
    // its earlier value.
    if (brightest->bsum <= 0) return;
    const double dx = static_cast<double>(brightest->centre.x) - cx;
    const double dy = static_cast<double>(brightest->centre.y) - cy;
    meteor.magnitude = ComputeMagnitude(brightest->bsum, std::sqrt(dx * dx + dy * dy),
                                        solution.mag_lev, solution.vignetting_coeff);
}

}  // namespace

bool ComputeMeteorAstrometry(Simd::Motion::Meteor& meteor, const CalibrationStore* store,
                             const Config& cfg, const Simd::View<Simd::MiAllocator>& image) {
    if (image.data == nullptr || image.width == 0 || image.height == 0) return false;
    if (meteor.camid < 0 || store == nullptr) return false;
    if (!(std::isfinite(meteor.eventTime) && meteor.eventTime > 0.0)) return false;

    // Holding the shared pointer keeps the snapshot alive until the function returns, even if the
    // store drops its own reference meanwhile.
    const std::shared_ptr<const CalibrationSnapshot> snapshot = store->Get(meteor.camid);
    if (!snapshot || !IsUsableFor(*snapshot, image)) return false;
    const PlateCalibSolution& solution = snapshot->solution;

    const double cx = snapshot->image_width * 0.5;
    const double cy = snapshot->image_height * 0.5;
    const PixelToSkyMapper mapper(solution, cfg.station, meteor.eventTime, cx, cy);
    mapper.Map(meteor.beginX, meteor.beginY, meteor.beginRa, meteor.beginDec);
    mapper.Map(meteor.endX, meteor.endY, meteor.endRa, meteor.endDec);

    // A zero, negative or NaN duration fails this test, which avoids the division and leaves the
    // speed untouched.
    if (meteor.duration > 0.0) meteor.speed = AngularSpeed(meteor);
    MeasurePeakMagnitude(meteor, solution, cx, cy);

    const ShowerAssociationResult shower =
        AssociateMeteorShower(meteor, cfg.station, static_cast<double>(cfg.showerMaxRadiantSepDeg),
                              static_cast<double>(cfg.showerScoreHeightWeight));
    meteor.showerState = shower.state;
    meteor.showerIauNo = shower.iauNo;
    // A null code becomes empty text, because building a string from a null pointer is undefined.
    meteor.showerCode = shower.code != nullptr ? shower.code : "";
    meteor.showerScore = shower.score;
    meteor.showerSol = shower.sol;
    meteor.showerRadiantSep = shower.radiantSep;
    meteor.showerRadiantRa = shower.radiantRa;
    meteor.showerRadiantDec = shower.radiantDec;
    return true;
}
