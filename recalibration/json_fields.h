#pragma once

// Typed readers of single JSON values, with the rules by which the stored
// candidate texts ("solution_json", "details_json") and calibration
// parameters are read back. Every refusal is the JSON library's own
// exception (type_error for a wrong type, out_of_range for a missing key), so
// callers tell defects apart only by catching. Pure functions.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "config/diduvu_model.h"

namespace tw::json_fields {

// The double fields of a solution beside its pointing and distortion, with
// their keys in a stored solution text.
inline constexpr std::array<std::pair<const char*, double PlateCalibSolution::*>, 7>
    kSolutionJsonNumbers{{
        {"rms_px", &PlateCalibSolution::rms_px},
        {"rms_arcsec", &PlateCalibSolution::rms_arcsec},
        {"mag_lev", &PlateCalibSolution::mag_lev},
        {"vignetting_coeff", &PlateCalibSolution::vignetting_coeff},
        {"mag_lev_stddev", &PlateCalibSolution::mag_lev_stddev},
        {"gamma_est", &PlateCalibSolution::gamma_est},
        {"color_term", &PlateCalibSolution::color_term},
    }};

// Any JSON number, integer or floating. Booleans and null are refused.
double Number(const nlohmann::json& value);

// A JSON number truncated toward zero and held to the int32 range, or a
// boolean as 1 or 0.
std::int32_t Integer(const nlohmann::json& value);

// A JSON boolean only.
bool Flag(const nlohmann::json& value);

// An array whose every element is a JSON number.
std::vector<double> NumberList(const nlohmann::json& value);

// The member of an object, or null when it is absent; a value that is not an
// object is refused (type_error), as the library's value() does.
const nlohmann::json* Find(const nlohmann::json& object, const char* key);

// The "solution" member when `document` is an object holding an object
// under that key; otherwise the document itself.
const nlohmann::json& SolutionObject(const nlohmann::json& document);

}  // namespace tw::json_fields
