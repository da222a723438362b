/*
 * Maps the program's record types to database tables and hands the whole mapping out as one
 * storage object. Each table function ties column names to members or accessor pairs and gives the
 * columns other than the key a DEFAULT; initStorage gathers the tables for a database path. The
 * meteor indexes are kept apart as SQL text, so a caller has to run them itself once the meteor
 * table exists. Tables refer to each other by plain id columns with no foreign keys, so the code
 * that writes and deletes rows keeps those links valid. The quoted column names are the stored
 * format: a member can be renamed freely, but a changed string names a different column.
 */
#include "storage_schema.h"

#include "calibration_rows.h"
#include "config/cam_cfg.h"
#include "config/config.h"
#include "detector/meteor.h"
#include "meteor_rows.h"
#include "recalibration_rows.h"

using namespace tw::orm;
using Meteor = Simd::Motion::Meteor;

namespace {

// The program-wide settings. The return type is deduced, here and in the other table functions,
// because it spells out the record and every column type; a function with a deduced type must be
// defined before it is used, which is why initStorage stands below them all.
auto ConfigTable() {
    // A DEFAULT counts only when a row is inserted without that column; a record written with all
    // its columns stores its members' values instead, so a default here and the member's
    // initialiser should agree. The options columns default to "{}" and not to an empty text: that
    // is a valid JSON object and exactly what NormalizePluginOptionsJson returns for empty input,
    // so a defaulted value is already in normalised form. The type columns default to an empty
    // text, which names no implementation.
    return make_table<Config>(
        "config", make_column("id", &Config::id, primary_key()),
        make_column("data", &Config::data, default_value("")),
        make_column("detConf", &Config::detConf, default_value(0.5)),
        make_column("showerMaxRadiantSepDeg", &Config::showerMaxRadiantSepDeg, default_value(7.5)),
        make_column("showerScoreHeightWeight", &Config::showerScoreHeightWeight,
                    default_value(0.1)),
        make_column("font_scale", &Config::font_scale, default_value(0)),
        make_column("filedet_mask", &Config::filedet_mask, default_value("")),
        make_column("storage_layout", &Config::storage_layout, default_value("yyyymmdd")),
        make_column("storage_subdir_format", &Config::storage_subdir_format,
                    default_value("YYYY/YYYYMM/YYYYMMDD")),
        make_column("diduvu_solver_type", &Config::diduvu_solver_type, default_value("")),
        make_column("classifier_type", &Config::classifier_type, default_value("")),
        make_column("classifier_options", &Config::classifier_options, default_value("{}")),
        make_column("video_reader_type", &Config::video_reader_type, default_value("")),
        make_column("video_reader_options", &Config::video_reader_options, default_value("{}")),
        make_column("diduvu_solver_options", &Config::diduvu_solver_options, default_value("{}")),
        make_column("overlayWatermark", &Config::overlayWatermark, default_value(true)));
}

// The observing site. Its zeros are ordinary values, not markers: a defaulted row reads as
// longitude 0, latitude 0, altitude 0 and offset 0, which is a real place on the globe. A reader
// can't tell from the numbers alone that a station was left unset.
auto StationTable() {
    return make_table<StationCfg>(
        "station", make_column("id", &StationCfg::id, primary_key()),
        make_column("name", &StationCfg::name, default_value("")),
        make_column("longitude", &StationCfg::longitude, default_value(0)),
        make_column("latitude", &StationCfg::latitude, default_value(0)),
        make_column("altitude", &StationCfg::altitude, default_value(0)),
        make_column("utcoffset", &StationCfg::utcoffset, default_value(0)));
}

// One row per camera: capture settings, detector tuning, output paths, calibration summary and
// recalibration limits. The calibration summary repeats values that also have columns in
// cameraCalibration, such as calibModel beside model, calibRmsPx beside rms_px and calibCenterRa
// beside center_ra. The schema does not tie the copies together, so code that changes a camera's
// calibration has to write both sides.
auto CameraTable() {
    // Most columns bind a data member directly, while the autoRecalibration ones bind a getter and
    // a setter, so their values pass through CamCfg's functions on the way out and in. Both must
    // be given, getter first. Defaults take part in behaviour and not just in layout: a camera row
    // inserted without these columns has recalibration off, yet already carries usable limits, for
    // example 20 stars, 15 inliers and an inlier ratio of 0.6. activeCalibrationId uses -1 for no
    // calibration, as the id columns of the recalibration tables do.
    return make_table<CamCfg>(
        "camera", make_column("id", &CamCfg::id, primary_key()),
        // A TEXT column whose DEFAULT is the integer 0: a defaulted row reads "0".
        make_column("type", &CamCfg::type, default_value(0)),
        make_column("device", &CamCfg::device, default_value("")),
        make_column("exposureAuto", &CamCfg::exposureAuto, default_value(true)),
        make_column("exposureMs", &CamCfg::exposureMs, default_value(10)),
        make_column("gainAuto", &CamCfg::gainAuto, default_value(true)),
        make_column("gain", &CamCfg::gain, default_value(0)),
        make_column("ingleThd", &CamCfg::ingleThd, default_value(false)),
        make_column("denoise", &CamCfg::denoise, default_value(0)),
        make_column("maxDetSize", &CamCfg::maxDetSize, default_value(0)),
        make_column("brightThreshold", &CamCfg::brightThreshold, default_value(35)),
        make_column("regionWidthThresh", &CamCfg::regionWidthThresh, default_value(3)),
        make_column("objectsLimit", &CamCfg::objectsLimit, default_value(32)),
        make_column("motionChainLimit", &CamCfg::motionChainLimit, default_value(128)),
        make_column("motionChainHeadingTol", &CamCfg::motionChainHeadingTol, default_value(-1)),
        make_column("skip", &CamCfg::skip, default_value(0)),
        make_column("speedLimit", &CamCfg::speedLimit, default_value(20)),
        make_column("minLength", &CamCfg::minLength, default_value(5)),
        make_column("timeLimit", &CamCfg::timeLimit, default_value(7)),
        make_column("linkAngleThresh", &CamCfg::linkAngleThresh, default_value(45)),
        make_column("downscale", &CamCfg::downscale, default_value(1)),
        make_column("mask", &CamCfg::mask, default_value("")),
        make_column("dark", &CamCfg::dark, default_value("")),
        make_column("flat", &CamCfg::flat, default_value("")),
        make_column("camera_plugin_options", &CamCfg::camera_plugin_options, default_value("{}")),
        make_column("detector_options", &CamCfg::detector_options, default_value("{}")),
        make_column("video_exporter_options", &CamCfg::video_exporter_options, default_value("{}")),
        make_column("outDir", &CamCfg::outDir, default_value("")),
        make_column("layout", &CamCfg::layout, default_value("")),
        make_column("subdir_format", &CamCfg::subdir_format, default_value("")),
        make_column("name", &CamCfg::name, default_value("")),
        make_column("timeDelay", &CamCfg::timeDelay, default_value(0)),
        make_column("color", &CamCfg::color, default_value(true)),
        make_column("bufferTime", &CamCfg::bufferTime, default_value(1)),
        make_column("strictConnectivity", &CamCfg::strictConnectivity, default_value(false)),
        make_column("minAspectRatio", &CamCfg::minAspectRatio, default_value(0)),
        make_column("accumFrames", &CamCfg::accumFrames, default_value(1)),
        make_column("adaptiveThreshK", &CamCfg::adaptiveThreshK, default_value(0)),
        make_column("maxDeviationRatio", &CamCfg::maxDeviationRatio, default_value(0.15)),
        make_column("accumBeforeBinarize", &CamCfg::accumBeforeBinarize, default_value(true)),
        make_column("bboxDominance", &CamCfg::bboxDominance, default_value(1.5)),
        make_column("bboxMinRatio", &CamCfg::bboxMinRatio, default_value(0.25)),
        make_column("monotonicMaxBacktrack", &CamCfg::monotonicMaxBacktrack, default_value(0.25)),
        make_column("speedCVMax", &CamCfg::speedCVMax, default_value(1.2)),
        make_column("persistenceAngleTol", &CamCfg::persistenceAngleTol, default_value(25)),
        make_column("hitAccumIncrement", &CamCfg::hitAccumIncrement, default_value(8)),
        make_column("hitAccumDecay", &CamCfg::hitAccumDecay, default_value(2)),
        make_column("hitAccumDecayInterval", &CamCfg::hitAccumDecayInterval, default_value(25)),
        make_column("hitSuppressThreshold", &CamCfg::hitSuppressThreshold, default_value(96)),
        make_column("calibEnabled", &CamCfg::calibEnabled, default_value(false)),
        make_column("activeCalibrationId", &CamCfg::activeCalibrationId, default_value(-1)),
        make_column("calibModel", &CamCfg::calibModel, default_value("")),
        make_column("calibRmsPx", &CamCfg::calibRmsPx, default_value(0)),
        make_column("calibCenterRa", &CamCfg::calibCenterRa, default_value(0)),
        make_column("calibCenterDec", &CamCfg::calibCenterDec, default_value(0)),
        make_column("calibRollDeg", &CamCfg::calibRollDeg, default_value(0)),
        make_column("calibScaleX", &CamCfg::calibScaleX, default_value(0)),
        make_column("calibScaleY", &CamCfg::calibScaleY, default_value(0)),
        make_column("fovHorizDeg", &CamCfg::fovHorizDeg, default_value(90)),
        make_column("fovVertDeg", &CamCfg::fovVertDeg, default_value(0)),
        make_column("azimuthDeg", &CamCfg::azimuthDeg, default_value(0)),
        make_column("elevationDeg", &CamCfg::elevationDeg, default_value(45)),
        make_column("detector_type", &CamCfg::detector_type, default_value("")),
        make_column("video_exporter_type", &CamCfg::video_exporter_type, default_value("")),
        make_column("autoRecalibrationEnabled", &CamCfg::GetAutoRecalibrationEnabled,
                    &CamCfg::SetAutoRecalibrationEnabled, default_value(false)),
        make_column("autoRecalibrationMinStars", &CamCfg::GetAutoRecalibrationMinStars,
                    &CamCfg::SetAutoRecalibrationMinStars, default_value(20)),
        make_column("autoRecalibrationMinInliers", &CamCfg::GetAutoRecalibrationMinInliers,
                    &CamCfg::SetAutoRecalibrationMinInliers, default_value(15)),
        make_column("autoRecalibrationMinInlierRatio", &CamCfg::GetAutoRecalibrationMinInlierRatio,
                    &CamCfg::SetAutoRecalibrationMinInlierRatio, default_value(0.6)),
        make_column("autoRecalibrationMinGridCells", &CamCfg::GetAutoRecalibrationMinGridCells,
                    &CamCfg::SetAutoRecalibrationMinGridCells, default_value(4)),
        make_column("autoRecalibrationInitialRadiusPx",
                    &CamCfg::GetAutoRecalibrationInitialRadiusPx,
                    &CamCfg::SetAutoRecalibrationInitialRadiusPx, default_value(12)),
        make_column("autoRecalibrationFinalRadiusPx", &CamCfg::GetAutoRecalibrationFinalRadiusPx,
                    &CamCfg::SetAutoRecalibrationFinalRadiusPx, default_value(4)),
        make_column("autoRecalibrationMinImprovement", &CamCfg::GetAutoRecalibrationMinImprovement,
                    &CamCfg::SetAutoRecalibrationMinImprovement, default_value(0.1)),
        make_column("autoRecalibrationMaxCenterShiftPx",
                    &CamCfg::GetAutoRecalibrationMaxCenterShiftPx,
                    &CamCfg::SetAutoRecalibrationMaxCenterShiftPx, default_value(20)),
        make_column("autoRecalibrationMaxEdgeShiftPx", &CamCfg::GetAutoRecalibrationMaxEdgeShiftPx,
                    &CamCfg::SetAutoRecalibrationMaxEdgeShiftPx, default_value(20)),
        make_column("autoRecalibrationMaxMaskedFraction",
                    &CamCfg::GetAutoRecalibrationMaxMaskedFraction,
                    &CamCfg::SetAutoRecalibrationMaxMaskedFraction, default_value(0.2)),
        make_column("autoRecalibrationMinCandidates", &CamCfg::GetAutoRecalibrationMinCandidates,
                    &CamCfg::SetAutoRecalibrationMinCandidates, default_value(3)),
        make_column("autoRecalibrationMinSpanMinutes", &CamCfg::GetAutoRecalibrationMinSpanMinutes,
                    &CamCfg::SetAutoRecalibrationMinSpanMinutes, default_value(10)),
        make_column("autoRecalibrationClusterRadiusPx",
                    &CamCfg::GetAutoRecalibrationClusterRadiusPx,
                    &CamCfg::SetAutoRecalibrationClusterRadiusPx, default_value(3)),
        make_column("autoRecalibrationClusterMajority",
                    &CamCfg::GetAutoRecalibrationClusterMajority,
                    &CamCfg::SetAutoRecalibrationClusterMajority, default_value(0.6)),
        make_column("autoRecalibrationQueueCapacity", &CamCfg::GetAutoRecalibrationQueueCapacity,
                    &CamCfg::SetAutoRecalibrationQueueCapacity, default_value(2)),
        make_column("daytimeDetect", &CamCfg::daytimeDetect, default_value(false)));
}

// The saved meteors, the table that both indexes of MeteorIndexes cover. Those statements repeat
// the table name and several column names as text that the compiler can't check, so renaming
// camid, eventTime or one of the listed sky and shower columns here means changing the SQL there
// as well.
auto MeteorTable() {
    // The shower defaults together describe a meteor without a shower: state
    // tw::ShowerStateUnknown, number -1 and an empty code, the first two being what
    // RadiantTrackRecord and MeteorShowerCount also start with. The enumerator is turned into a
    // std::int32_t so that the default has the plain integer type of a stored value. The column
    // "group" bears the name of an SQL keyword, so hand-written SQL must put it in quotes.
    return make_table<Meteor>(
        "meteor", make_column("id", &Meteor::id, primary_key()),
        make_column("camid", &Meteor::camid, default_value(0)),
        make_column("type", &Meteor::type, default_value(0)),
        make_column("eventTime", &Meteor::eventTime, default_value(0)),
        make_column("duration", &Meteor::duration, default_value(0)),
        make_column("group", &Meteor::group, default_value(0)),
        make_column("beginX", &Meteor::beginX, default_value(0)),
        make_column("beginY", &Meteor::beginY, default_value(0)),
        make_column("endX", &Meteor::endX, default_value(0)),
        make_column("endY", &Meteor::endY, default_value(0)),
        make_column("beginRa", &Meteor::beginRa, default_value(0)),
        make_column("beginDec", &Meteor::beginDec, default_value(0)),
        make_column("endRa", &Meteor::endRa, default_value(0)),
        make_column("endDec", &Meteor::endDec, default_value(0)),
        make_column("showerState", &Meteor::showerState,
                    default_value(std::int32_t{tw::ShowerStateUnknown})),
        make_column("showerIauNo", &Meteor::showerIauNo, default_value(-1)),
        make_column("showerCode", &Meteor::showerCode, default_value("")),
        make_column("showerScore", &Meteor::showerScore, default_value(0)),
        make_column("showerSol", &Meteor::showerSol, default_value(0)),
        make_column("showerRadiantSep", &Meteor::showerRadiantSep, default_value(0)),
        make_column("showerRadiantRa", &Meteor::showerRadiantRa, default_value(0)),
        make_column("showerRadiantDec", &Meteor::showerRadiantDec, default_value(0)),
        make_column("pixelSpeed", &Meteor::pixelSpeed, default_value(0)),
        make_column("speed", &Meteor::speed, default_value(0)),
        make_column("magnitude", &Meteor::magnitude, default_value(99)),
        make_column("picture", &Meteor::picture, default_value("")),
        make_column("video", &Meteor::video, default_value("")),
        // A BLOB column with a text DEFAULT: defaulted rows hold the empty text.
        make_column("thumbnail", &Meteor::thumbnail, default_value("")));
}

// A lookup of names by id. The meteor table has its own "type" column with default 0, but no
// constraint links it to this id, so a meteor may carry a type number that has no row here.
auto MeteorTypeTable() {
    return make_table<meteorType>("meteorType", make_column("id", &meteorType::id, primary_key()),
                                  make_column("type", &meteorType::type, default_value("")));
}

// Holds at most one verdict per meteor, because the key is the meteor's own id and not a number of
// its own. A writer must therefore supply meteor_id, and a second plain insert for the same meteor
// is a key conflict: a repeated classification has to replace or update the row. Removing a meteor
// does not remove its verdict, since no cascade is declared.
auto MeteorExtraTable() {
    // The label defaults to YoloLabelNotClassified, which is -1, because 0 already means that the
    // classifier looked and did not confirm. With a default of 0, a row inserted without a label
    // would read as a negative verdict. The zeros for yolo_conf and yolo_time carry no such
    // distinction, so the label is the column to test first.
    return make_table<MeteorExtra>(
        "meteorExtra", make_column("meteor_id", &MeteorExtra::meteor_id, primary_key()),
        make_column("rect_left", &MeteorExtra::rect_left, default_value(0)),
        make_column("rect_top", &MeteorExtra::rect_top, default_value(0)),
        make_column("rect_right", &MeteorExtra::rect_right, default_value(0)),
        make_column("rect_bottom", &MeteorExtra::rect_bottom, default_value(0)),
        make_column("yolo_label", &MeteorExtra::yolo_label,
                    default_value(std::int32_t{YoloLabelNotClassified})),
        make_column("yolo_conf", &MeteorExtra::yolo_conf, default_value(0)),
        make_column("yolo_time", &MeteorExtra::yolo_time, default_value(0)));
}

// One stored calibration of a camera, manual or automatic. Several rows may share a camera_id;
// which one is in force is recorded elsewhere, in the camera row and in camera_calibration_state.
// The stars and matches that belong to a calibration point back to this id from their own tables.
auto CalibrationTable() {
    using C = CameraCalibration;
    // References default to -1 and measurements to 0, so a row without a parent calibration or a
    // source event can be told from one that refers to id 0. A few defaults are deliberately not
    // zero: gamma_est is 1, the exponent that leaves a value unchanged, and vignetting_coeff is
    // 0.001. With photom_valid at 0, a row inserted without photometry is marked as having none,
    // whatever those two columns hold.
    return make_table<C>(
        "cameraCalibration", make_column("id", &C::id, primary_key()),
        make_column("camera_id", &C::camera_id, default_value(-1)),
        make_column("model", &C::model, default_value("")),
        make_column("rms_px", &C::rms_px, default_value(0)),
        make_column("rms_arcsec", &C::rms_arcsec, default_value(0)),
        make_column("center_ra", &C::center_ra, default_value(0)),
        make_column("center_dec", &C::center_dec, default_value(0)),
        make_column("roll_deg", &C::roll_deg, default_value(0)),
        make_column("scale_x", &C::scale_x, default_value(0)),
        make_column("scale_y", &C::scale_y, default_value(0)),
        make_column("ref_time", &C::ref_time, default_value(0)),
        make_column("inliers", &C::inliers, default_value(0)),
        make_column("total", &C::total, default_value(0)),
        make_column("params_json", &C::params_json, default_value("")),
        make_column("created_at", &C::created_at, default_value("")),
        make_column("mag_lev", &C::mag_lev, default_value(0)),
        make_column("vignetting_coeff", &C::vignetting_coeff, default_value(0.001)),
        make_column("mag_lev_stddev", &C::mag_lev_stddev, default_value(0)),
        make_column("gamma_est", &C::gamma_est, default_value(1)),
        make_column("color_term", &C::color_term, default_value(0)),
        make_column("photom_valid", &C::photom_valid, default_value(0)),
        make_column("auto_generated", &C::auto_generated, default_value(0)),
        make_column("parent_calibration_id", &C::parent_calibration_id, default_value(-1)),
        make_column("root_fingerprint", &C::root_fingerprint, default_value("")),
        make_column("source_kind", &C::source_kind, default_value("")),
        make_column("source_event_id", &C::source_event_id, default_value(-1)),
        make_column("source_image_path", &C::source_image_path, default_value("")),
        make_column("image_width", &C::image_width, default_value(0)),
        make_column("image_height", &C::image_height, default_value(0)),
        make_column("quality_json", &C::quality_json, default_value("")));
}

// The stars observed for a calibration. A star is addressed by calibration_id together with
// obs_id, while id only numbers the row. That pair has no unique constraint, so the table would
// accept it twice and the writer must keep obs_id distinct within one calibration.
auto CalibrationStarTable() {
    using S = CameraCalibrationStar;
    // A row inserted without its flags counts as manual and not locked, since manual defaults to 1
    // and locked to 0. Code that stores automatically detected stars must therefore write manual
    // explicitly.
    return make_table<S>("cameraCalibrationStar", make_column("id", &S::id, primary_key()),
                         make_column("calibration_id", &S::calibration_id, default_value(-1)),
                         make_column("obs_id", &S::obs_id, default_value(-1)),
                         make_column("x", &S::x, default_value(0)),
                         make_column("y", &S::y, default_value(0)),
                         make_column("raw_x", &S::raw_x, default_value(0)),
                         make_column("raw_y", &S::raw_y, default_value(0)),
                         make_column("flux", &S::flux, default_value(0)),
                         make_column("fwhm", &S::fwhm, default_value(0)),
                         make_column("snr", &S::snr, default_value(0)),
                         make_column("manual", &S::manual, default_value(1)),
                         make_column("locked", &S::locked, default_value(0)),
                         make_column("quality", &S::quality, default_value(0)));
}

// Pairs an observed star with a catalogue star. The row holds no coordinates of its own: obs_id
// leads to the star row with the same calibration_id, and obs_id alone is not enough because
// another calibration can use the same number.
auto CalibrationMatchTable() {
    using M = CameraCalibrationMatch;
    // The weight defaults to 1 and not to 0, so a match stored without one still counts fully in a
    // weighted sum instead of dropping out of it.
    return make_table<M>("cameraCalibrationMatch", make_column("id", &M::id, primary_key()),
                         make_column("calibration_id", &M::calibration_id, default_value(-1)),
                         make_column("obs_id", &M::obs_id, default_value(-1)),
                         make_column("catalog_id", &M::catalog_id, default_value(-1)),
                         make_column("weight", &M::weight, default_value(1)),
                         make_column("residual_dx", &M::residual_dx, default_value(0)),
                         make_column("residual_dy", &M::residual_dy, default_value(0)),
                         make_column("residual_px", &M::residual_px, default_value(0)),
                         make_column("residual_arcsec", &M::residual_arcsec, default_value(0)));
}

// Keeps one row per camera, because camera_id is the key. The active, previous and pending ids
// refer to cameraCalibration rows and are -1 when there is none. A switch of calibration touches
// several of these columns, so they should be written in one update; otherwise a reader could see
// the new active id beside a pending or previous id from before the switch.
auto CalibrationStateTable() {
    using S = CameraCalibrationState;
    return make_table<S>(
        "camera_calibration_state", make_column("camera_id", &S::camera_id, primary_key()),
        make_column("active_calibration_id", &S::active_calibration_id, default_value(-1)),
        make_column("previous_calibration_id", &S::previous_calibration_id, default_value(-1)),
        make_column("pending_calibration_id", &S::pending_calibration_id, default_value(-1)),
        make_column("root_fingerprint", &S::root_fingerprint, default_value("")),
        make_column("incarnation_id", &S::incarnation_id, default_value("")),
        make_column("updated_at", &S::updated_at, default_value("")));
}

// The running record of a recalibration night. Its counters are stored columns and not sums over
// the candidate table, so whoever adds a candidate must also bring the counters up to date. The
// default state "Collecting" is the same as the member's initialiser, and the two have to stay
// equal.
auto NightTable() {
    using N = CameraAutoCalibrationNight;
    // The unique constraint allows one row for a camera, incarnation and night together. Camera 3
    // may have two rows with the same night_key if the incarnation ids differ, but a second row
    // with all three equal is refused, so code that resumes a night must find the existing row
    // first. The defaults are not NULL and so count as equal: two rows inserted without these
    // three columns would both hold -1 and two empty texts, and the second would fail.
    return make_table<N>(
        "camera_auto_calibration_night", make_column("id", &N::id, primary_key()),
        make_column("camera_id", &N::camera_id, default_value(-1)),
        make_column("camera_incarnation_id", &N::camera_incarnation_id, default_value("")),
        make_column("night_key", &N::night_key, default_value("")),
        make_column("base_calibration_id", &N::base_calibration_id, default_value(-1)),
        make_column("root_fingerprint", &N::root_fingerprint, default_value("")),
        make_column("state", &N::state, default_value("Collecting")),
        make_column("started_at", &N::started_at, default_value(0)),
        make_column("ended_at", &N::ended_at, default_value(0)),
        make_column("processed_count", &N::processed_count, default_value(0)),
        make_column("qualified_count", &N::qualified_count, default_value(0)),
        make_column("rejected_count", &N::rejected_count, default_value(0)),
        make_column("queue_drop_count", &N::queue_drop_count, default_value(0)),
        make_column("selected_candidate_id", &N::selected_candidate_id, default_value(-1)),
        make_column("promoted_calibration_id", &N::promoted_calibration_id, default_value(-1)),
        make_column("final_reason", &N::final_reason, default_value("")),
        make_column("solver_type", &N::solver_type, default_value("")),
        make_column("solver_api_minor", &N::solver_api_minor, default_value(0)),
        make_column("report_path", &N::report_path, default_value("")),
        make_column("report_status", &N::report_status, default_value("")),
        unique(&N::camera_id, &N::camera_incarnation_id, &N::night_key));
}

// The events weighed during a night, tied to it by night_id; the night's selected_candidate_id
// points back to one of these rows. A candidate therefore needs the night's id before it is
// inserted, and the night can name its choice only after the candidate has received its own id.
auto CandidateTable() {
    using K = CameraAutoCalibrationCandidate;
    // An omitted status is stored as an empty text, which is neither "Qualified" nor "Rejected",
    // so a filter on either value passes over such a row. Likewise cluster_id -1 means no cluster,
    // leaving 0 free as a real cluster number. Nothing here makes night_id and event_id unique
    // together, so evaluating an event twice in a night would give two rows unless the caller
    // checks.
    return make_table<K>(
        "camera_auto_calibration_candidate", make_column("id", &K::id, primary_key()),
        make_column("night_id", &K::night_id, default_value(-1)),
        make_column("camera_id", &K::camera_id, default_value(-1)),
        make_column("event_id", &K::event_id, default_value(-1)),
        make_column("event_time", &K::event_time, default_value(0)),
        make_column("image_path", &K::image_path, default_value("")),
        make_column("image_width", &K::image_width, default_value(0)),
        make_column("image_height", &K::image_height, default_value(0)),
        make_column("masked_fraction", &K::masked_fraction, default_value(0)),
        make_column("background_median", &K::background_median, default_value(0)),
        make_column("background_mad", &K::background_mad, default_value(0)),
        make_column("saturated_fraction", &K::saturated_fraction, default_value(0)),
        make_column("detected_star_count", &K::detected_star_count, default_value(0)),
        make_column("match_count", &K::match_count, default_value(0)),
        make_column("inlier_count", &K::inlier_count, default_value(0)),
        make_column("inlier_ratio", &K::inlier_ratio, default_value(0)),
        make_column("grid_cell_count", &K::grid_cell_count, default_value(0)),
        make_column("base_validation_rms_px", &K::base_validation_rms_px, default_value(0)),
        make_column("train_rms_px", &K::train_rms_px, default_value(0)),
        make_column("validation_rms_px", &K::validation_rms_px, default_value(0)),
        make_column("validation_p90_px", &K::validation_p90_px, default_value(0)),
        make_column("validation_max_px", &K::validation_max_px, default_value(0)),
        make_column("center_shift_px", &K::center_shift_px, default_value(0)),
        make_column("edge_shift_px", &K::edge_shift_px, default_value(0)),
        make_column("cluster_id", &K::cluster_id, default_value(-1)),
        make_column("rank_score", &K::rank_score, default_value(0)),
        make_column("status", &K::status, default_value("")),
        make_column("reject_reason", &K::reject_reason, default_value("")),
        make_column("solution_json", &K::solution_json, default_value("")),
        make_column("quality_json", &K::quality_json, default_value("")),
        make_column("details_json", &K::details_json, default_value("")),
        make_column("created_at", &K::created_at, default_value("")));
}

}  // namespace

// Builds the storage object for the database at the given path. A table becomes part of the schema
// only by being listed here; writing its table function alone has no effect. The statements of
// MeteorIndexes are not included.
Storage initStorage(const std::string& path) {
    return make_storage(path, ConfigTable(), StationTable(), CameraTable(), MeteorTable(),
                        MeteorTypeTable(), MeteorExtraTable(), CalibrationTable(),
                        CalibrationStarTable(), CalibrationMatchTable(), CalibrationStateTable(),
                        NightTable(), CandidateTable());
}

// Lists the meteor indexes as a name and the statement that creates it. IF NOT EXISTS makes the
// statements repeatable on every start, but it compares names only: after a change to a column
// list, a database that already has an index of that name keeps the old one. A changed index needs
// a new name or an explicit drop. The name stands both in the first field and inside the SQL, and
// the two must match.
const std::vector<SchemaIndex>& MeteorIndexes() {
    // Column order decides what each index can serve. The first puts camid before eventTime, so
    // one camera's meteors in a time range, say camera 3 from 1000 to 2000, form a single run in
    // time order. The second starts with eventTime for ranges across all cameras and then carries
    // the remaining fields of RadiantTrackRecord, so a query for those fields can be answered from
    // the index without visiting the wide meteor rows. Adding a field to that query without adding
    // it here loses this.
    static const std::vector<SchemaIndex> indexes{
        {"meteor_camera_time",
         "CREATE INDEX IF NOT EXISTS \"meteor_camera_time\" ON \"meteor\" (\"camid\", "
         "\"eventTime\")"},
        {"meteor_time_sky",
         "CREATE INDEX IF NOT EXISTS \"meteor_time_sky\" ON \"meteor\" (\"eventTime\", "
         "\"showerState\", \"showerIauNo\", \"showerCode\", \"beginRa\", \"beginDec\", "
         "\"endRa\", \"endDec\", \"showerRadiantRa\", \"showerRadiantDec\")"},
    };
    // The list is built on the first call and lives until the program ends, so callers may keep
    // the reference.
    return indexes;
}
