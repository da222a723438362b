#pragma once

// The JSON forms of a calibration: the pointing object, the distortion object,
// the stored parameter text of a calibration row and the row's model name.
// Objects keep their members in ascending byte order of the keys; doubles are
// written in the shortest form that reads back to the same value, and a NaN or
// infinity as null, which a reader then refuses.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/diduvu_model.h"

// The JSON key of each pointing field, coefficient list and flag of the
// distortion, with its member, in the order the objects are read.
inline constexpr std::array<std::pair<const char*, double PlatePointingModel::*>, 12>
    kPointingJsonFields{{
        {"ra0_rad", &PlatePointingModel::ra0_rad},
        {"dec0_rad", &PlatePointingModel::dec0_rad},
        {"roll_rad", &PlatePointingModel::roll_rad},
        {"scale_x", &PlatePointingModel::scale_x},
        {"scale_y", &PlatePointingModel::scale_y},
        {"ref_time_unix", &PlatePointingModel::ref_time_unix},
        {"pos_angle_ref_rad", &PlatePointingModel::pos_angle_ref_rad},
        {"rotation_from_horiz_rad", &PlatePointingModel::rotation_from_horiz_rad},
        {"az_center_rad", &PlatePointingModel::az_center_rad},
        {"alt_center_rad", &PlatePointingModel::alt_center_rad},
        {"hour_angle_ref_rad", &PlatePointingModel::hour_angle_ref_rad},
        {"f_scale_px_per_deg", &PlatePointingModel::f_scale_px_per_deg},
    }};
inline constexpr std::array<std::pair<const char*, std::vector<double> DistortionModel::*>, 5>
    kDistortionJsonLists{{
        {"params", &DistortionModel::params},
        {"params_fwd_x", &DistortionModel::params_fwd_x},
        {"params_fwd_y", &DistortionModel::params_fwd_y},
        {"params_rev_x", &DistortionModel::params_rev_x},
        {"params_rev_y", &DistortionModel::params_rev_y},
    }};
inline constexpr std::array<std::pair<const char*, bool DistortionModel::*>, 3>
    kDistortionJsonFlags{{
        {"equal_aspect", &DistortionModel::equal_aspect},
        {"force_distortion_centre", &DistortionModel::force_distortion_centre},
        {"asymmetry_corr", &DistortionModel::asymmetry_corr},
    }};

// The twelve pointing fields of the normalised model (the argument is not
// changed).
nlohmann::json BuildPointingJson(const PlatePointingModel& model);

// Type, the five coefficient lists and the three flags of the normalised model.
nlohmann::json BuildDistortionJson(const DistortionModel& model);

// Replaces the fields present in `value`, then normalises with the given
// context, centre and distortion (ctx and distortion may be null). Throws the
// JSON library's error on a malformed object; members read before the error
// keep their new values and the normalisation does not run.
void LoadPointingFromJson(PlatePointingModel& model, const nlohmann::json& value,
                          const ProjectionContext* ctx, double cx, double cy,
                          const DistortionModel* distortion);

// Reads type, flags and lists (a missing type is 0, a missing list empty,
// a missing flag kept), then normalises. Throws like LoadPointingFromJson.
void LoadDistortionFromJson(DistortionModel& model, const nlohmann::json& value);

// The stored parameter text of a calibration row: compact, with the members
// "distortion", "distortion_params", "distortion_type" and "pointing".
std::string BuildCalibrationParamsJson(const PlatePointingModel& pointing,
                                       const DistortionModel& distortion);

// Reads a stored parameter text in any of its forms (both objects, the older
// "distortion_type" and "distortion_params", or only some of them). A text
// that does not parse changes nothing; a malformed member ends the reading
// silently, keeping what was read before it.
void ReadCalibrationParamsJson(const std::string& text, PlatePointingModel& pointing,
                               DistortionModel& distortion);

// The DistortionType's name ("radial3" ... "poly3+radial5"); "pointing_only"
// for DistortionNone and any unknown type.
std::string CalibrationModelName(int distortionType);
