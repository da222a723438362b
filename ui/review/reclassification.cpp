/*
 * Works through a list of meteors one at a time: load the picture, find the region, classify it,
 * merge the verdict into the meteor's row and store that row. Pictures, classifier, storage and
 * clock are reached through the job's callbacks, while the flags must point to atomics that
 * outlive the task.
 */
#include "reclassification.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "meteor_regions.h"

namespace {

// The class the classifier uses for meteors.
constexpr std::int32_t kMeteorClass = 0;

// Used both for the total and for the loop, so that the progress fraction reaches 1 when all
// counted meteors are done.
bool Counts(const ReclassificationJob& job, const ReclassificationJob::MeteorPtr& meteor) {
    return meteor && (!job.only_selected || job.selection.count(meteor->id) != 0);
}

// When the picture cannot be loaded, nothing is stored and an earlier row stays as it was. When
// only the classifier fails, the row is still stored with the new rectangle and its previous
// label, confidence and time.
void ClassifyOne(const ReclassificationJob& job, const Simd::Motion::Meteor& meteor) {
    ReclassificationJob::View image;
    if (!job.load_picture || !job.load_picture(meteor.picture, image) || image.data == nullptr ||
        image.width == 0 || image.height == 0)
        return;

    MeteorExtra row;
    // Stays -1 if there is no cached row and the classifier fails; a successful run without a
    // meteor output gives 0 instead.
    row.yolo_conf = -1.0f;
    const auto cached = job.extras.find(meteor.id);
    if (cached != job.extras.end()) row = cached->second;
    row.meteor_id = meteor.id;

    const MeteorRect region = compute_detector_rect_from_meteor(
        meteor, static_cast<int>(image.width), static_cast<int>(image.height));
    row.rect_left = region.left;
    row.rect_top = region.top;
    row.rect_right = region.right;
    row.rect_bottom = region.bottom;

    std::vector<Classifier::Output> outputs;
    const Classifier::Rect box(region.left, region.top, region.right, region.bottom);
    if (job.classify && job.classify(image, box, outputs))
        ApplyClassifierOutputs(outputs, job.threshold, job.now ? job.now() : 0.0, row);
    if (job.store) job.store(row);
}

}  // namespace

void ApplyClassifierOutputs(const std::vector<Classifier::Output>& outputs, float threshold,
                            double now, MeteorExtra& row) {
    const Classifier::Output* best = nullptr;
    for (const Classifier::Output& output : outputs) {
        if (output.class_id != kMeteorClass) continue;
        if (best == nullptr || output.score > best->score) best = &output;
    }
    // A best score equal to the threshold is not confirmed, but it is still recorded as the
    // confidence.
    row.yolo_label =
        best != nullptr && best->score > threshold ? YoloLabelConfirmed : YoloLabelNotConfirmed;
    row.yolo_conf = best != nullptr ? best->score : 0.0f;
    row.yolo_time = now;
    // A confirmed label implies that `best` is set, so it can be read here. Otherwise the row
    // keeps the rectangle the caller put in it.
    if (row.yolo_label == YoloLabelConfirmed && best->box.right != best->box.left &&
        best->box.bottom != best->box.top) {
        row.rect_left = static_cast<std::int32_t>(best->box.left);
        row.rect_top = static_cast<std::int32_t>(best->box.top);
        row.rect_right = static_cast<std::int32_t>(best->box.right);
        row.rect_bottom = static_cast<std::int32_t>(best->box.bottom);
    }
}

void RunReclassification(ReclassificationJob job, ReclassificationFlags flags) {
    std::size_t n = 0;
    for (const auto& meteor : job.meteors) n += Counts(job, meteor) ? 1 : 0;
    if (n == 0) {
        flags.progress->store(1.0f);
        flags.running->store(false);
        return;
    }
    std::size_t processed = 0;
    try {
        for (const auto& meteor : job.meteors) {
            // Read between meteors only, so a cancel request lets the current one finish and be
            // stored.
            if (flags.cancel->load()) break;
            if (!Counts(job, meteor)) continue;
            ClassifyOne(job, *meteor);
            ++processed;
            flags.progress->store(static_cast<float>(processed) / static_cast<float>(n));
        }
    } catch (const std::exception& e) {
        spdlog::error("Re-classification stopped: {}", e.what());
    } catch (...) {
        spdlog::error("Re-classification stopped: unknown error");
    }
    // Set even after a cancel or an exception, since earlier rows may already be stored. It comes
    // before `running` is cleared, so a page that sees the task ended also sees that its rows need
    // reloading.
    flags.dirty->store(true);
    flags.running->store(false);
}
