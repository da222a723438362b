/*
 * Turns one calibrated event into a verified pair of report files. GenerateAstrometryReport wraps
 * RunReport, a chain of gates in which a step either returns a message that ends the run or lets
 * it go on. The gates go from cheap to costly: sizes and paths, the image header, the pixels, the
 * input values, the projection and the residuals. Drawing and encoding follow once these have
 * passed, and publication comes last, so a refused input costs little and leaves no output behind.
 */
#include "astrometry_report.h"

#include <Simd/Simd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "angle_wrap.h"
#include "astrometry_report_checks.h"
#include "astrometry_report_files.h"
#include "astrometry_report_image.h"
#include "astrometry_report_json.h"
#include "diduvu_astrometry.h"
#include "diduvu_projection.h"

namespace fs = std::filesystem;
using namespace tw::astrometry_report;

namespace {

constexpr const char* kResourceLimit = "astrometry report resource limit exceeded";
constexpr const char* kInvalidValues = "invalid astrometry report values";
constexpr const char* kInvalidProjection = "invalid projected coordinates";

// Copying the message can itself throw when memory is short. The string is then left empty, so the
// caller still gets a plain false instead of an exception.
void Fail(std::string* error, const char* message) {
    if (error == nullptr) return;
    try {
        *error = message;
    } catch (...) {
        error->clear();
    }
}

bool OutputDirectoryExists(const fs::path& output) {
    // A bare file name such as "a.png" has an empty parent path, which stands for the current
    // directory.
    fs::path directory = output.parent_path();
    if (directory.empty()) directory = ".";
    std::error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    return !ec && fs::is_directory(status);
}

// The canvas's PNG bytes; empty when encoding fails or the result is empty
// or too large.
std::vector<std::uint8_t> EncodePng(const Canvas& canvas) {
    std::size_t size = 0;
    // The library allocates the buffer, so it has to go back through SimdFree on both ways out,
    // including when the copy into the vector throws.
    std::uint8_t* encoded = SimdImageSaveToMemory(
        canvas.data, static_cast<std::size_t>(canvas.stride), canvas.width, canvas.height,
        static_cast<SimdPixelFormatType>(canvas.format), SimdImageFilePng, 7, &size);
    if (encoded == nullptr) return {};
    std::vector<std::uint8_t> bytes;
    try {
        // A size of 0 or above the file limit leaves `bytes` empty, which RunReport reports as a
        // failed image write.
        if (size != 0 && size <= kMaxReportFileBytes) bytes.assign(encoded, encoded + size);
    } catch (...) {
        SimdFree(encoded);
        throw;
    }
    SimdFree(encoded);
    return bytes;
}

// Every step up to the publication; null on success, else the message.
const char* RunReport(const AstrometryReportInput& input) {
    if (input.event_image_path.empty()) return "invalid event image path";
    // Runs before the image and lists are touched, so that the work below is done on bounded
    // sizes.
    if (const char* message = CheckResourceLimits(input)) return message;

    fs::path imageFinal;
    fs::path jsonFinal;
    if (const char* message = ResolveOutputPaths(input, imageFinal, jsonFinal)) return message;
    if (!OutputDirectoryExists(imageFinal) || !OutputDirectoryExists(jsonFinal))
        return "report output directory does not exist";
    // An early refusal that spares the rendering. A file can still appear under either name
    // afterwards, so publication has to cope with an occupied name as well.
    if (PathOccupied(imageFinal) || PathOccupied(jsonFinal)) return "report output already exists";

    std::vector<std::uint8_t> source;
    switch (ReadSourceFile(input.event_image_path, source)) {
        case SourceRead:
            break;
        case SourceTooLarge:
            return kResourceLimit;
        default:
            return "event image load failed";
    }
    // The size is taken from the header before decoding, so a small file that declares a huge
    // image is turned down before memory is spent on its pixels.
    switch (PreflightPng(source, input.image_width, input.image_height)) {
        case PngHeaderFits:
            break;
        case PngSizeDiffers:
            return "event image dimensions do not match";
        case PngTooLarge:
            return kResourceLimit;
        default:
            return "event image header invalid";
    }
    Canvas canvas;
    if (!canvas.Load(source.data(), source.size(), Canvas::Bgr24)) return "event image load failed";
    // The projection below is built from the input's width and height, so the decoded canvas must
    // have exactly that size.
    if (canvas.width != static_cast<std::size_t>(input.image_width) ||
        canvas.height != static_cast<std::size_t>(input.image_height) || canvas.width == 0 ||
        canvas.height == 0)
        return "event image dimensions do not match";
    source = {};

    ObservationLookup observations;
    // Fills `observations` with pointers into input.observations, so the lookup is valid only
    // while that list stays unchanged.
    if (const char* message = CheckReportValues(input, observations)) return message;

    ProjectionContext context;
    context.lat_rad = static_cast<double>(input.station.latitude) * astro_detail::kDegToRad;
    context.lon_rad = static_cast<double>(input.station.longitude) * astro_detail::kDegToRad;
    context.jd = UnixToJD(input.event_time);
    context.refraction = true;
    if (!(std::isfinite(context.jd) && context.jd > 0.0)) return kInvalidValues;

    PlatePointingModel corrected;
    // Dividing by 2.0 keeps the half pixel: a width of 1921 gives 960.5.
    CorrectedPointingModel(input.solution.pointing, context, input.image_width / 2.0,
                           input.image_height / 2.0, corrected, &input.solution.distortion);
    // The given pointing has passed its checks, but the corrected angles are newly computed and
    // need their own.
    if (!std::isfinite(corrected.ra0_rad) || !std::isfinite(corrected.dec0_rad) ||
        !std::isfinite(corrected.roll_rad))
        return kInvalidProjection;
    const ReportProjection projection(corrected, context, input.solution.distortion,
                                      input.image_width, input.image_height);

    ProjectedPositions projected;
    projected.reserve(input.catalog_stars.size());
    for (const CatalogStar& star : input.catalog_stars) {
        if (const std::optional<Point> p = projection.Project(star.ra_rad, star.dec_rad))
            projected.emplace(star.id, *p);
    }
    // A catalogue star without a match may fail to project and is just left out. A matched star
    // may not, because its residual is recomputed from the projected position.
    for (const StarMatch& match : input.matches) {
        if (!projected.contains(match.cat_id)) return kInvalidProjection;
    }
    ReportMetrics metrics;
    if (!ValidateResidualSemantics(input, observations, projected, metrics))
        return "inconsistent astrometry residuals";

    DrawReportImage(canvas, input, projection, projected, observations, metrics);
    const nlohmann::json document = BuildMetadata(input, projected, metrics);
    // Both outputs are complete in memory and within the size limit before publication starts.
    const std::vector<std::uint8_t> png = EncodePng(canvas);
    if (png.empty()) return "report image write failed";
    canvas.Release();
    const std::string jsonText = SerializeMetadata(document);
    if (jsonText.size() > kMaxReportFileBytes) return kResourceLimit;

    return PublishReport(
        {imageFinal, jsonFinal, png, jsonText, document, input.image_width, input.image_height},
        LinkWithoutFollowing);
}

}  // namespace

bool GenerateAstrometryReport(const AstrometryReportInput& input, std::string* error) {
    if (error != nullptr) error->clear();
    const char* message = nullptr;
    try {
        message = RunReport(input);
    } catch (const std::bad_alloc&) {
        message = kResourceLimit;
    } catch (const std::length_error&) {
        message = kResourceLimit;
    } catch (...) {
        message = "astrometry report failed";
    }
    if (message == nullptr) return true;
    Fail(error, message);
    return false;
}
