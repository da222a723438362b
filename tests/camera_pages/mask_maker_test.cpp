// The mask maker's steps without a window: opening on a camera that cannot
// be captured, fitting a smaller mask file to the reference, strokes kept
// across close and reopen, painting bounds, and saving with its path rules.
#include "ui/cameras/editor/mask_maker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/image_bombs.h"
#include "tests/support/temp_folder.h"

namespace {

using tw::test::TempFolder;

// Makes a capture that fails with the given reason and leaves the image untouched, so whatever
// picture the maker then shows is of its own making.
MaskReferenceCapture Failing(const std::string& reason) {
    // `reason` is copied into the lambda. The capture runs after this function has returned, when
    // a reference to a caller's temporary string would no longer be valid.
    return [reason](const CamCfg&, GuiImage&, std::string* error) {
        *error = reason;
        return false;
    };
}

// Makes a capture that succeeds with a plain grey picture of the given size. The tests need only
// its size, to which the mask has to be fitted.
MaskReferenceCapture Frame(int width, int height) {
    return [width, height](const CamCfg&, GuiImage& out, std::string* error) {
        out = MakeSolidGuiImage(width, height, GuiImageFormat::Rgb24, 90, 90, 90);
        error->clear();
        return true;
    };
}

// Reads one byte per pixel, so x is right only for Gray8 pictures such as the mask. Rows are
// stepped by the stride, as they may be padded beyond the width, and y is widened before the
// multiplication so that the product is not worked out in int.
uint8_t Pixel(const GuiImage& image, int x, int y) {
    return image.data[static_cast<std::ptrdiff_t>(y) * image.stride + x];
}

TEST(MaskMaker, CameraThatCannotBeOpenedGivesGreyPlaceholderAndWhiteMask) {
    MaskMakerState state;
    CamCfg cfg;
    cfg.name = "Roof";
    // The capture fails, yet the editor must still open, so that a mask can be drawn for a camera
    // that is away.
    OpenMaskMaker(state, cfg, Failing("device empty"));
    EXPECT_TRUE(state.open_mask_maker);
    EXPECT_EQ(state.mask_msg, "capture failed: device empty");
    EXPECT_TRUE(state.error);
    EXPECT_EQ(state.ref_edit.Width(), 1280);
    // The record holds no size in this first case, so the placeholder falls back to 1280 x 720.
    // The mask takes the same size, since both are drawn over each other.
    EXPECT_EQ(state.ref_edit.Height(), 720);
    EXPECT_EQ(state.ref_edit.data[0], 64);
    EXPECT_EQ(state.mask_edit.Format(), GuiImageFormat::Gray8);
    EXPECT_EQ(state.mask_edit.Width(), 1280);
    EXPECT_EQ(Pixel(state.mask_edit, 640, 360), 255);

    // With a size in the record the placeholder takes it.
    MaskMakerState sized;
    cfg.width = 320;
    cfg.height = 200;
    OpenMaskMaker(sized, cfg, Failing("x"));
    EXPECT_EQ(sized.ref_edit.Width(), 320);
    EXPECT_EQ(sized.mask_edit.Height(), 200);
}

TEST(MaskMaker, SmallerMaskFileIsFittedToTheReferenceAndSavedAtThatSize) {
    TempFolder folder;
    // Smaller than the reference and of another shape: fitting to 1280 x 720 stretches it 2 times
    // across and 1.5 times down. Width and height must therefore be scaled separately.
    GuiImage small = MakeSolidGuiImage(640, 480, GuiImageFormat::Gray8, 255, 0, 0);
    // One black corner on white marks the place after the fitting. Pixel (1, 1) of the large mask
    // comes from inside the circle, while (1000, 600) comes from about (500, 400), far outside it.
    DrawFilledCircleGray(small, 0, 0, 10, 0);
    ASSERT_TRUE(SaveGuiImage(folder.File("small.png"), small, SimdImageFilePng, 100, nullptr));

    MaskMakerState state;
    CamCfg cfg;
    cfg.name = "Roof";
    cfg.mask = folder.File("small.png");
    OpenMaskMaker(state, cfg, Frame(1280, 720));
    EXPECT_EQ(state.mask_msg, "");
    EXPECT_EQ(state.mask_source_path, cfg.mask);
    ASSERT_EQ(state.mask_edit.Width(), 1280);
    ASSERT_EQ(state.mask_edit.Height(), 720);
    EXPECT_EQ(Pixel(state.mask_edit, 1, 1), 0);
    EXPECT_EQ(Pixel(state.mask_edit, 1000, 600), 255);

    // Starts with other text so that the check below shows the path field was really rewritten by
    // the save.
    char buffer[1024] = "old";
    // The name is given without an extension, and the file must be found under "big.png". The
    // field, the record and the message all have to carry that completed path, not the one passed
    // in.
    ASSERT_TRUE(SaveMaskTo(state, cfg, buffer, sizeof(buffer), folder.File("big")));
    const std::string saved = folder.File("big.png");
    EXPECT_EQ(std::string(buffer), saved);
    EXPECT_EQ(cfg.mask, saved);
    EXPECT_EQ(state.mask_msg, "saved: " + saved);
    EXPECT_FALSE(state.error);
    // Read back from disk to show that the fitted size was written and not the 640 x 480 of the
    // file it came from.
    const GuiImage reread = LoadGuiImage(saved, GuiImageFormat::Gray8);
    EXPECT_EQ(reread.Width(), 1280);
    EXPECT_EQ(reread.Height(), 720);
}

// A mask file declaring more than 100 megapixels is refused from its header
// with the pages' message; the maker opens on a white mask of the
// reference's size instead.
TEST(MaskMaker, MaskFileBeyondOneHundredMegapixelsIsRefusedWithTheReason) {
    TempFolder folder;
    for (const auto& picture : tw::test::OversizedPictures()) {
        SCOPED_TRACE(picture.name);
        const std::string path =
            tw::test::WritePicture(folder.File(std::string(picture.name) + ".img"), picture.bytes);
        MaskMakerState state;
        CamCfg cfg;
        cfg.name = "Roof";
        cfg.mask = path;
        // Peak memory is compared before and after, as a buffer that was allocated and freed again
        // would not show in the current use.
        const long before = tw::test::PeakResidentKib();
        OpenMaskMaker(state, cfg, Frame(320, 200));
        // The limit is 16 MiB. Decoding 100 megapixels at one byte each would already take about
        // 95 MiB, so staying below shows that the picture was refused before its pixels were
        // unpacked.
        EXPECT_LT(tw::test::PeakResidentKib() - before, 16 * 1024);
        EXPECT_EQ(state.mask_msg,
                  "Picture too large: " + path + " is " + std::to_string(picture.width) + " x " +
                      std::to_string(picture.height) + " pixels, at most 100 megapixels");
        EXPECT_TRUE(state.error);
        // Left empty because the white mask does not come from the refused file.
        EXPECT_EQ(state.mask_source_path, "");
        ASSERT_EQ(state.mask_edit.Width(), 320);
        EXPECT_EQ(Pixel(state.mask_edit, 10, 10), 255);
    }
}

// Strokes live in the state and not in the file, so closing the editor may not lose them. They
// belong to one camera, though: once the record's name differs, the mask has to be read from its
// file again.
TEST(MaskMaker, StrokesSurviveReopeningForTheSameCameraOnly) {
    TempFolder folder;
    ASSERT_TRUE(SaveGuiImage(folder.File("m.png"),
                             MakeSolidGuiImage(100, 80, GuiImageFormat::Gray8, 255, 0, 0),
                             SimdImageFilePng, 100, nullptr));
    MaskMakerState state;
    CamCfg cfg;
    cfg.name = "Roof";
    cfg.device = "/dev/video0";
    cfg.mask = folder.File("m.png");
    OpenMaskMaker(state, cfg, Frame(100, 80));
    state.brush_radius = 3;
    // Painted but not saved: the file on disk stays white. The black pixel found after reopening
    // can therefore only come from the state.
    ASSERT_TRUE(PaintMaskAt(state, 50, 40, 1.0f));
    EXPECT_EQ(Pixel(state.mask_edit, 50, 40), 0);

    OpenMaskMaker(state, cfg, Frame(100, 80));  // closed and opened again
    EXPECT_EQ(Pixel(state.mask_edit, 50, 40), 0);

    cfg.name = "Roof 2";  // renamed: back to the file
    OpenMaskMaker(state, cfg, Frame(100, 80));
    EXPECT_EQ(Pixel(state.mask_edit, 50, 40), 255);
}

// Positions are given on the canvas and divided by the scale to find the mask pixel. A position
// outside the mask must return false and leave the pixels alone.
TEST(MaskMaker, PaintsOnlyInsideTheMaskWithTheChosenValue) {
    MaskMakerState state;
    state.mask_edit = MakeSolidGuiImage(100, 50, GuiImageFormat::Gray8, 128, 0, 0);
    state.brush_radius = 2;
    struct Case {
        const char* name;
        float x, y, scale;
        bool painted;
        int px, py;
    };
    // The scaled row shows the division: 25 / 0.5 = 50 and 10 / 0.5 = 20. At -0.5 a plain cast to
    // int would give column 0, so the sign has to be looked at before the cast. At the far side
    // 100 is already outside, while 99.9 falls on the last column, 99.
    const std::vector<Case> cases = {
        {"left of the canvas", -0.5f, 10, 1.0f, false, 0, 10},
        {"above the canvas", 10, -3, 1.0f, false, 10, 0},
        {"past the right edge", 100, 10, 1.0f, false, 99, 10},
        {"scaled down canvas", 25, 10, 0.5f, true, 50, 20},
        {"last pixel", 99.9f, 49.9f, 1.0f, true, 99, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mask for each row, so a stroke from an earlier row cannot be taken for one of
        // this row. The grey 128 differs from both brush values, 0 and 255, so either would be
        // noticed.
        state.mask_edit = MakeSolidGuiImage(100, 50, GuiImageFormat::Gray8, 128, 0, 0);
        EXPECT_EQ(PaintMaskAt(state, c.x, c.y, c.scale), c.painted);
        EXPECT_EQ(Pixel(state.mask_edit, c.px, c.py), c.painted ? 0 : 128);
    }
    // With `paint_mask` off the brush writes 255 in place of 0, which is how masked places are
    // opened again.
    state.paint_mask = false;
    ASSERT_TRUE(PaintMaskAt(state, 10, 10, 1.0f));
    EXPECT_EQ(Pixel(state.mask_edit, 10, 10), 255);
}

// The extension is compared exactly: ".PNG" does not count and gets ".png" added, and neither does
// a bare "png" without a dot.
TEST(MaskMaker, SavePathAndNameRules) {
    EXPECT_EQ(MaskSavePath("/m/a"), "/m/a.png");
    EXPECT_EQ(MaskSavePath("/m/a.png"), "/m/a.png");
    EXPECT_EQ(MaskSavePath("/m/a.PNG"), "/m/a.PNG.png");
    EXPECT_EQ(MaskSavePath("png"), "png.png");
    CamCfg cfg;
    EXPECT_EQ(MaskDefaultFileName(cfg), "mask.png");
    cfg.name = "Roof/East";
    // The slash in the camera's name becomes an underscore; left as it is, it would make the rest
    // of the name a file inside a folder "Roof".
    EXPECT_EQ(MaskDefaultFileName(cfg), "Roof_East_mask.png");
    // The smaller of the two ratios wins: 640 / 1280 = 0.5 across against 1000 / 720 = 1.39 down.
    EXPECT_EQ(MaskCanvasScale(1280, 720, 640.0f, 1000.0f), 0.5f);
    // A small picture is not enlarged: 640 / 320 would give 2, and the result stays at 1.
    EXPECT_EQ(MaskCanvasScale(320, 200, 640.0f, 1000.0f), 1.0f);
    // With hardly any room the ratio would be below 0.01 and the canvas too small to paint on, so
    // full size is expected.
    EXPECT_EQ(MaskCanvasScale(1280, 720, 8.0f, 8.0f), 1.0f);
    EXPECT_EQ(MaskCanvasScale(1280, 720, 1280.0f, 360.0f), 0.5f) << "kept on screen";
}

TEST(MaskMaker, FailuresLandInTheStatusLineAndChangeNothing) {
    TempFolder folder;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the maker tries to load it.
    std::ofstream(folder.File("not_an_image.png")) << "text";
    MaskMakerState state;
    CamCfg cfg;
    cfg.mask = folder.File("not_an_image.png");
    OpenMaskMaker(state, cfg, Frame(40, 30));
    EXPECT_EQ(state.mask_msg, "load failed: image load failed");
    EXPECT_TRUE(state.error);
    EXPECT_EQ(state.mask_edit.Width(), 40) << "a white mask of the reference's size";

    // A mask path that cannot even be examined counts as absent.
    cfg.mask = folder.File(std::string(300, 'n') + "/mask.png");
    MaskMakerState other;
    OpenMaskMaker(other, cfg, Frame(40, 30));
    EXPECT_EQ(other.mask_msg, "");
    EXPECT_EQ(other.mask_edit.Width(), 40);

    // Field and record both start as "kept", so the checks after the failed save can tell that
    // neither took the new path.
    char buffer[1024] = "kept";
    cfg.mask = "kept";
    EXPECT_FALSE(SaveMaskTo(other, cfg, buffer, sizeof(buffer), folder.File("no/such/dir/m")));
    EXPECT_EQ(other.mask_msg, "save failed: image save failed");
    EXPECT_EQ(std::string(buffer), "kept");
    EXPECT_EQ(cfg.mask, "kept");
    // A fresh state holds no mask picture, so there is nothing to write and the message carries no
    // cause behind "save failed".
    MaskMakerState empty;
    EXPECT_FALSE(SaveMaskTo(empty, cfg, buffer, sizeof(buffer), folder.File("m")));
    EXPECT_EQ(empty.mask_msg, "save failed");

    // A failed refresh keeps the old reference.
    RefreshMaskReference(other, cfg, Failing("read timeout"));
    EXPECT_EQ(other.mask_msg, "capture failed: read timeout");
    EXPECT_EQ(other.ref_edit.Width(), 40);
}

}  // namespace
