// The two records that cross the recalibration service's boundary.

#include <gtest/gtest.h>

#include <utility>

#include "recalibration/event_recalibration_records.h"

namespace {

using View = Simd::View<Simd::MiAllocator>;

// The plain fields hold different values, so a mix-up between them would show. The time ends in
// .25, which a double holds exactly, so it can be compared without tolerance. The three track
// points lie inside the box, whose corners are (10, 12) and (30, 20).
EventRecalibrationTask FilledTask() {
    EventRecalibrationTask task;
    task.camera_id = 3;
    task.event_id = 17;
    task.event_time = 1710000000.25;
    task.image_path = "/data/cam3/20240309_160000_3_17.png";
    task.base_calibration_id = 5;
    // Recreate allocates a buffer that the view owns. The pixels are not filled in, because the
    // tests compare addresses and sizes only.
    task.image.Recreate(64, 48, View::Gray8);
    task.mask.Recreate(64, 48, View::Gray8);
    task.mask_geometry.box = Simd::Rectangle<long>(10, 12, 30, 20);
    task.mask_geometry.track_points = {{11, 13}, {20, 16}, {29, 19}};
    return task;
}

}  // namespace

TEST(RecalibrationRecords, MovingATaskTakesItsBuffersAndLeavesItsPlainFields) {
    EventRecalibrationTask source = FilledTask();
    // The addresses have to be noted before the move, since the source's pointers are null
    // afterwards. Finding the same addresses in the target proves that the buffers were handed
    // over and not copied.
    const std::uint8_t* pixels = source.image.data;
    const std::uint8_t* mask = source.mask.data;

    EventRecalibrationTask target;
    target.image.Recreate(8, 8, View::Gray8);  // freed by the move
    target = std::move(source);
    EXPECT_EQ(target.camera_id, 3);
    EXPECT_EQ(target.event_id, 17);
    EXPECT_EQ(target.event_time, 1710000000.25);
    EXPECT_EQ(target.image_path, "/data/cam3/20240309_160000_3_17.png");
    EXPECT_EQ(target.base_calibration_id, 5);
    EXPECT_EQ(target.image.data, pixels);
    EXPECT_EQ(target.image.width, 64u);
    EXPECT_EQ(target.mask.data, mask);
    EXPECT_EQ(target.mask_geometry.box, Simd::Rectangle<long>(10, 12, 30, 20));
    EXPECT_EQ(target.mask_geometry.track_points.size(), 3u);

    // The source must give up its pointers, or two views would own and free the same buffer. Its
    // width drops to zero too, so it reads as an empty image.
    EXPECT_EQ(source.image.data, nullptr);
    EXPECT_EQ(source.image.width, 0u);
    EXPECT_EQ(source.mask.data, nullptr);
    EXPECT_TRUE(source.mask_geometry.track_points.empty());
    // Numbers are copied by a move, so the emptied task can still be identified. The image path is
    // not checked here, because a moved-from string has no specified content.
    EXPECT_EQ(source.camera_id, 3);
    EXPECT_EQ(source.event_id, 17);
    EXPECT_EQ(source.event_time, 1710000000.25);
    EXPECT_EQ(source.base_calibration_id, 5);

    // A second move of the emptied task moves nothing of value.
    EventRecalibrationTask again(std::move(source));
    EXPECT_EQ(again.image.data, nullptr);
    EXPECT_TRUE(again.mask_geometry.track_points.empty());
    EXPECT_EQ(again.event_id, 17);

    // This goes through the move constructor, where the first move was an assignment. The buffer
    // has now passed from source to target to here, still at its first address.
    EventRecalibrationTask constructed(std::move(target));
    EXPECT_EQ(constructed.image.data, pixels);
    EXPECT_EQ(target.image.data, nullptr);
}

TEST(RecalibrationRecords, ANewStatusHasNoIdsNoCountsAndNoTexts) {
    const EventRecalibrationStatus status;
    // Absence is -1 and not 0, because the repository refuses only negative camera ids, which
    // leaves 0 usable as an id.
    for (int id : {status.camera_id, status.base_calibration_id, status.active_calibration_id,
                   status.previous_calibration_id, status.pending_calibration_id,
                   status.selected_candidate_id})
        EXPECT_EQ(id, -1);
    for (int count :
         {status.processed, status.qualified, status.rejected, status.queued, status.dropped})
        EXPECT_EQ(count, 0);
    for (const std::string& text : {status.night_key, status.state, status.solver_type,
                                    status.final_reason, status.report_status})
        EXPECT_EQ(text, "");
}

// The numbers run from 1 to 11 without repeats and the texts all differ, so a copy that crossed
// two fields would fail.
TEST(RecalibrationRecords, CopyingAStatusCopiesEveryField) {
    EventRecalibrationStatus status;
    status.camera_id = 1;
    status.night_key = "2024-03-10";
    status.state = "Pending";
    status.base_calibration_id = 2;
    status.solver_type = "SCRIPTED";
    status.processed = 3;
    status.qualified = 4;
    status.rejected = 5;
    status.queued = 6;
    status.dropped = 7;
    status.active_calibration_id = 8;
    status.previous_calibration_id = 9;
    status.pending_calibration_id = 10;
    status.selected_candidate_id = 11;
    status.final_reason = "pending_cancelled";
    status.report_status = "generated";
    const EventRecalibrationStatus copy = status;
    // A new field needs a line here and a non-default value above; left at its default, it would
    // compare equal even if the copy skipped it.
    const auto fields = [](const EventRecalibrationStatus& s) {
        return std::tuple(s.camera_id, s.night_key, s.state, s.base_calibration_id, s.solver_type,
                          s.processed, s.qualified, s.rejected, s.queued, s.dropped,
                          s.active_calibration_id, s.previous_calibration_id,
                          s.pending_calibration_id, s.selected_candidate_id, s.final_reason,
                          s.report_status);
    };
    EXPECT_EQ(fields(copy), fields(status));
}
