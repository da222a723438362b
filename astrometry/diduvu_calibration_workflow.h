#pragma once

// The observation time of a calibration session and the initial-guess values
// derived from a solved calibration.

#include <cstdint>

#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"

struct DidUvuInitialGuessValues {
    double time_unix;
    double fov_horiz_deg;  // image width x scale_x / 3600
    double az_deg;         // of the field centre, from north through east, [0, 360)
    double el_deg;         // of the field centre, apparent when the context refracts
};

// The first valid time (finite and above zero) of the three; 0 when none is.
double ResolveDidUvuObservationTime(double primary, double secondary, double fallback);

// Stores a valid time and the station into the session and its context (the
// refraction flag stays); an invalid time changes nothing.
void ApplyDidUvuObservationTime(double time_unix, double lat_deg, double lon_deg,
                                CalibSessionData& session, ProjectionContext& ctx);

// Writes `out` and returns true when the solution and context give a centre
// position; otherwise returns false and leaves `out` untouched.
bool DeriveDidUvuInitialGuessValues(const PlateCalibSolution& solution,
                                    const ProjectionContext& ctx, std::int32_t imageWidth,
                                    DidUvuInitialGuessValues& out);
