#pragma once

// The checks an astrometry report makes on its input before it draws or
// writes anything. Each returns its failure message, or null when the check
// passes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "astrometry_report.h"
#include "astrometry_report_types.h"

namespace tw::astrometry_report {

inline constexpr std::uintmax_t kMaxReportFileBytes = 536870912;  // 512 MiB

// Image size, list lengths and coefficient counts, before any file is
// touched.
const char* CheckResourceLimits(const AstrometryReportInput& input);

// Both outputs given, or both derived from the event image's name; the three
// paths must name different files.
const char* ResolveOutputPaths(const AstrometryReportInput& input, std::filesystem::path& image,
                               std::filesystem::path& json);

// The weakly canonical form, else the absolute form, else the path itself;
// always lexically normalised.
std::filesystem::path NormalizedAbsolutePath(const std::filesystem::path& path);

// What PreflightPng gives.
enum PngPreflightResult : int {
    PngHeaderFits = 0,     // a PNG header of the expected size
    PngHeaderInvalid = 1,  // not a valid PNG header
    PngSizeDiffers = 2,    // a valid header of another size
    PngTooLarge = 3,       // larger than a report may decode
};

// Checks the PNG header at the start of `bytes`; a PngPreflightResult.
int PreflightPng(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height);

// Event time, station, solution, observations, catalogue stars, residual
// samples and matches. Fills `observations` with every observation by id.
const char* CheckReportValues(const AstrometryReportInput& input, ObservationLookup& observations);

// Every residual sample must be the difference between its observation and
// its catalogue star's projection, in pixels and arcseconds, and the match
// list one-to-one. Gives the root mean squares on success.
bool ValidateResidualSemantics(const AstrometryReportInput& input,
                               const ObservationLookup& observations,
                               const ProjectedPositions& projected, ReportMetrics& metrics);

}  // namespace tw::astrometry_report
