// Reports of retired objects for callers that pass a metadata record.
#include <algorithm>

#include "detector.h"
#include "geometry.h"

namespace Simd::Motion {

namespace {

// Takes the first and last regions without checking, so both callers skip objects with fewer than
// two regions before they get here.
Simd::Motion::Object MakeReport(const Detector::Object& object, long scale) {
    Simd::Motion::Object report;
    report.id = object.publicId;
    report.decision = object.decisionCode;
    const auto& first = *object.regions.front();
    const auto& last = *object.regions.back();
    // The distance stays in working pixels, and so does the speed derived from it, while the
    // rectangle below is scaled up to frame pixels.
    report.distance = static_cast<float>(tw::motion::Distance(first.centre, last.centre));
    report.speed = static_cast<float>(report.distance / (last.time - first.time));
    report.rect = Simd::Rectangle<long>(object.rect.left * scale, object.rect.top * scale,
                                        object.rect.right * scale, object.rect.bottom * scale);
    return report;
}

}  // namespace

void Detector::AddToMetadata(const std::vector<ObjectPtr>& objects) {
    if (!scene.metadata) return;
    const long scale = static_cast<long>(scene.model.scale);
    for (const auto& object : objects) {
        // A single region has no second point to measure distance or time against, so such objects
        // get no report.
        if (object->regions.size() < 2) continue;
        Simd::Motion::Object report = MakeReport(*object, scale);
        for (const auto& region : object->regions)
            report.trajectory.push_back(
                {region->centre.x * scale, region->centre.y * scale, region->time});
        scene.metadata->objects.push_back(std::move(report));
    }
}

// Unlike AddToMetadata, this walks the retired objects, writes to the record it is given and
// smooths the trajectory.
void Detector::ReportFinishedObjects(Metadata& metadata) const {
    const long scale = static_cast<long>(scene.model.scale);
    const long halfRange = std::max(options.TrackingAveragingHalfRange, 1);
    for (const auto& object : tracking.removedObjects) {
        const auto& regions = object->regions;
        const long n = static_cast<long>(regions.size());
        if (n < 2) continue;
        Simd::Motion::Object report = MakeReport(*object, scale);
        // Each trajectory point is the centre averaged over a window that
        // shrinks towards the ends of the track.
        for (long k = 0; k < n; ++k) {
            // The window never reaches past either end. With n = 5 and halfRange = 12, h runs 0,
            // 1, 2, 1, 0, so the first and last points stay unsmoothed.
            const long h = std::min({k, n - 1 - k, halfRange});
            long x = 0, y = 0;
            for (long j = k - h; j <= k + h; ++j) {
                x += regions[j]->centre.x * scale;
                y += regions[j]->centre.y * scale;
            }
            // A window holds 2h + 1 regions and the integer division drops the fraction; the time
            // is the middle region's own, not an average.
            report.trajectory.push_back({x / (2 * h + 1), y / (2 * h + 1), regions[k]->time});
        }
        metadata.objects.push_back(std::move(report));
    }
}

}  // namespace Simd::Motion
