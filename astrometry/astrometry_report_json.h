#pragma once

// The report's JSON document: identity, event, the reported pointing, the
// residual figures and every match with its residual.

#include <nlohmann/json.hpp>
#include <string>

#include "astrometry_report.h"
#include "astrometry_report_types.h"

namespace tw::astrometry_report {

// Every match's catalogue star must be in `projected`.
nlohmann::json BuildMetadata(const AstrometryReportInput& input,
                             const ProjectedPositions& projected, const ReportMetrics& metrics);

// Two-space indent, UTF-8 as it is (invalid UTF-8 throws), one final line
// feed.
std::string SerializeMetadata(const nlohmann::json& document);

}  // namespace tw::astrometry_report
