// What a saved event hands to the automatic recalibration: the grey stack,
// the camera's mask copy and where the meteor lies.
#include "pipeline/event_output/event_recalibration_task.h"

#include <gtest/gtest.h>

#include "camera/camera_mask_store.h"
#include "event_test_support.h"

namespace {

using namespace pipeline_test;

// A full mask with a single zero at column 4 of row 3. The odd pixel lets a comparison notice a
// copy that is shifted or merely filled with one value.
View Mask(size_t width, size_t height) {
    View mask(width, height, View::Gray8);
    SimdFill(mask.data, mask.stride, width, height, 1, 255);
    mask.Row(3)[4] = 0;
    return mask;
}

TEST(RecalibrationImages, AGreyStackIsCopiedAndAColourStackConverted) {
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        MeteorShape shape;
        shape.colour = colour;
        const MeteorPtr meteor = MakeMeteor(shape);
        // The colour picture is dereferenced only for the colour shape; the grey picture of the
        // same frame serves as the expected result in both rounds.
        const View& stack = colour ? *meteor->frames[2]->color : meteor->frames[2]->gray;
        RecalibrationImages images;
        ASSERT_TRUE(PrepareRecalibrationImages(stack, nullptr, 3, images));
        EXPECT_EQ(images.image.format, View::Gray8);
        // The result must own its memory and not point into the frame, so that it stays valid
        // without the meteor.
        EXPECT_TRUE(images.image._owner);
        EXPECT_NE(images.image.data, meteor->frames[2]->gray.data);
        // The frames are grey pictures, so the conversion gives the grey values back.
        EXPECT_EQ(Rows(images.image), Rows(meteor->frames[2]->gray));
        // Without a mask store the call still succeeds and leaves the mask empty.
        EXPECT_EQ(images.mask.data, nullptr);
    }
}

TEST(RecalibrationImages, TheCamerasMaskMustFitTheStack) {
    CameraMaskSnapshotStore masks;
    ASSERT_TRUE(masks.PublishValid(3, Mask(320, 240), 320));
    ASSERT_TRUE(masks.PublishValid(4, Mask(160, 120), 160));
    const MeteorPtr meteor = MakeMeteor(MeteorShape());
    const View& stack = meteor->frames[0]->gray;
    struct Case {
        const char* name;
        int camera_id;
        bool ok;
        bool mask;
    };
    // A missing mask and a wrong one are treated differently: camera 5 has none and still gets its
    // image, while the 160 x 120 mask of camera 4 makes the whole call fail against the 320 x 240
    // stack.
    const Case cases[] = {
        {"mask of the stack's size", 3, true, true},
        {"mask of another size", 4, false, false},
        {"no mask for the camera", 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecalibrationImages images;
        EXPECT_EQ(PrepareRecalibrationImages(stack, &masks, c.camera_id, images), c.ok);
        EXPECT_EQ(images.mask.data != nullptr, c.mask);
        if (c.mask) {
            EXPECT_EQ(Rows(images.mask), Rows(Mask(320, 240)));
        }
    }
}

TEST(RecalibrationImages, OtherStacksGiveNoImage) {
    View rgba(8, 8, View::Rgba32);
    // Eight rows of eight bytes, more than the view below spans with its stride of 4, so only the
    // stride is wrong about it. The view borrows this memory.
    std::vector<uint8_t> pixels(64);
    const View narrow(8, 8, 4, View::Gray8, pixels.data());  // rows shorter than their pixels
    RecalibrationImages images;
    EXPECT_FALSE(PrepareRecalibrationImages(rgba, nullptr, 3, images));
    EXPECT_FALSE(PrepareRecalibrationImages(narrow, nullptr, 3, images));
    EXPECT_FALSE(PrepareRecalibrationImages(View(), nullptr, 3, images));
}

TEST(RecalibrationTask, CarriesTheSavedEventAndWhereTheMeteorLies) {
    const MeteorPtr meteor = MakeMeteor(MeteorShape());
    RecalibrationImages images;
    ASSERT_TRUE(PrepareRecalibrationImages(meteor->frames[0]->gray, nullptr, 3, images));
    // No store was given above, so a mask is put in by hand to see that it travels with the task.
    images.mask = Mask(320, 240);
    // Taken before the task is filled, because the move empties `images` and the address is what
    // tells a move from a copy.
    const uint8_t* image_pixels = images.image.data;
    SaveMeteorEventResult saved;
    saved.ok = true;
    // The id and the path are set only in the save result, so finding them in the task shows that
    // they were taken from there and not from the meteor.
    saved.event_id = 40;
    saved.picture = "/data/sky/event_40.png";

    EventRecalibrationTask task;
    FillRecalibrationTask(*meteor, saved, images, task);
    EXPECT_EQ(task.camera_id, 3);
    EXPECT_EQ(task.event_id, 40);
    EXPECT_DOUBLE_EQ(task.event_time, kEventTime);
    EXPECT_EQ(task.image_path, "/data/sky/event_40.png");
    EXPECT_EQ(task.base_calibration_id, -1);
    EXPECT_EQ(task.image.data, image_pixels);  // moved, not copied
    EXPECT_EQ(images.image.data, nullptr);
    EXPECT_EQ(task.mask.width, 320u);
    EXPECT_EQ(task.mask_geometry.box, meteor->box);
    // The count is asserted first because front() and back() need a track that is not empty. The
    // two end points, (100, 80) and (160, 100), show that the order of the track is kept.
    ASSERT_EQ(task.mask_geometry.track_points.size(), 6u);
    EXPECT_EQ(task.mask_geometry.track_points.front(), Simd::Point<long>(100, 80));
    EXPECT_EQ(task.mask_geometry.track_points.back(), Simd::Point<long>(160, 100));
}

}  // namespace
