// The per-camera calibration snapshots and the root fingerprint.

#include "storage/calibration_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// An independent FNV-1a 64 over a canonical text, as the test vector.
std::string Fnv1a64(const std::string& text) {
    // The standard 64-bit offset basis and, below, the FNV prime. The byte is XORed in before the
    // multiplication, which is what makes it the 1a variant, and it is read as unsigned so that
    // values above 127 are not sign-extended.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) hash = (hash ^ byte) * 0x100000001b3ULL;
    // Sixteen digits and the terminator. The zero padding in the format keeps the length at 16
    // even for a small hash.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// calibration_id 7, 1920 by 1080, both scales 60, no distortion, default
// photometry: the documented example.
CalibrationSnapshot Example() {
    CalibrationSnapshot snapshot;
    // A camera id is required for a fingerprint but is not part of the hashed text, so equal
    // calibrations of two cameras hash alike.
    snapshot.camera_id = 2;
    snapshot.calibration_id = 7;
    snapshot.image_width = 1920;
    snapshot.image_height = 1080;
    snapshot.solution.pointing.scale_x = 60;
    snapshot.solution.pointing.scale_y = 60;
    // Without this the snapshot would have no fingerprint at all.
    snapshot.solution.converged = true;
    return snapshot;
}

// Plain values end in a semicolon, while a coefficient list is its length, a colon and then its
// values. The five "0:" are five empty lists; the "0;" right after them is already the next plain
// value, mag_lev.
const std::string kExampleText =
    "calibration_id:7;width:1920;height:1080;60;60;0;1;0;0;0:0:0:0:0:0;0.001;0;1;0;0;";

// The fingerprint is a label set by hand, not computed, so the store tests can use short names.
// The width serves as a mark that tells which snapshot is in the store.
CalibrationSnapshot Snapshot(int camera_id, const std::string& root, int width = 640) {
    CalibrationSnapshot snapshot = Example();
    snapshot.camera_id = camera_id;
    snapshot.root_fingerprint = root;
    snapshot.image_width = width;
    return snapshot;
}

}  // namespace

TEST(RootFingerprint, ExampleCanonicalTextAndItsHash) {
    // Checks the text and the helper against a known hash first. The later cases compare with the
    // helper's result, so they would mean nothing if this failed.
    ASSERT_EQ(Fnv1a64(kExampleText), "86943e372b534602");
    EXPECT_EQ(BuildRootCalibrationFingerprint(Example()), "86943e372b534602");

    CalibrationSnapshot with_params = Example();
    // Two details of number writing: 0.1 appears with 17 significant digits, and minus zero must
    // come out as a plain 0.
    with_params.solution.distortion.params = {0.1, -0.0};
    std::string text = kExampleText;
    // Only the first empty list changes: "0:" becomes the length 2, a colon and the two values,
    // each with its semicolon.
    text.replace(text.find("0:0:0:0:0:"), 2, "2:0.10000000000000001;0;");
    EXPECT_EQ(BuildRootCalibrationFingerprint(with_params), Fnv1a64(text));

    CalibrationSnapshot small_values = Example();
    // Very small and very large numbers switch to exponent form. With 17 digits 2.5e-7 is written
    // 2.4999999999999999e-07, while -1e17 stays short.
    small_values.solution.color_term = 2.5e-7;
    small_values.solution.mag_lev = -1e17;
    text = kExampleText;
    text.replace(text.find("0;0.001;0;1;0;0;"), std::string::npos,
                 "-1e+17;0.001;0;1;2.4999999999999999e-07;0;");
    EXPECT_EQ(BuildRootCalibrationFingerprint(small_values), Fnv1a64(text));
}

TEST(RootFingerprint, UnusableSnapshotsHaveNone) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each case spoils one quantity of a usable snapshot, so an empty result can be blamed on that
    // quantity alone.
    const std::vector<std::pair<const char*, std::function<void(CalibrationSnapshot&)>>> cases = {
        {"no calibration id", [](auto& s) { s.calibration_id = -1; }},
        {"no camera", [](auto& s) { s.camera_id = -1; }},
        {"zero height", [](auto& s) { s.image_height = 0; }},
        {"zero width", [](auto& s) { s.image_width = 0; }},
        {"not converged", [](auto& s) { s.solution.converged = false; }},
        {"distortion type 6", [](auto& s) { s.solution.distortion.type = 6; }},
        {"negative distortion type", [](auto& s) { s.solution.distortion.type = -1; }},
        {"infinite coefficient",
         [=](auto& s) {
             // The first coefficient is finite and the second is not, so looking at the front of a
             // list is not enough.
             s.solution.distortion.params_rev_y = {1.0, inf};
         }},
        {"NaN pointing", [](auto& s) { s.solution.pointing.hour_angle_ref_rad = std::nan(""); }},
        {"zero scale", [](auto& s) { s.solution.pointing.scale_x = 0; }},
        {"infinite gamma", [=](auto& s) { s.solution.gamma_est = inf; }},
        {"NaN residual", [](auto& s) { s.solution.rms_arcsec = std::nan(""); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        CalibrationSnapshot snapshot = Example();
        change(snapshot);
        // An empty string means no fingerprint. Activate refuses an empty expectation, so two
        // unusable snapshots do not count as the same lineage.
        EXPECT_EQ(BuildRootCalibrationFingerprint(snapshot), "");
    }
}

TEST(RootFingerprint, OnlyTheLineageQuantitiesCount) {
    const std::string base = BuildRootCalibrationFingerprint(Example());
    using Change = std::function<void(CalibrationSnapshot&)>;
    // Where the camera points, the reference time and the quality of the fit may change without
    // starting a new lineage. A recalibration that alters just these keeps its fingerprint and can
    // still be activated over the old one.
    const std::vector<std::pair<const char*, Change>> same = {
        {"ra0", [](auto& s) { s.solution.pointing.ra0_rad = 1.2; }},
        {"dec0", [](auto& s) { s.solution.pointing.dec0_rad = -0.3; }},
        {"roll", [](auto& s) { s.solution.pointing.roll_rad = 0.7; }},
        {"ref time", [](auto& s) { s.solution.pointing.ref_time_unix = 1.7e9; }},
        {"derived pointing", [](auto& s) { s.solution.pointing.alt_center_rad = 0.5; }},
        {"f scale", [](auto& s) { s.solution.pointing.f_scale_px_per_deg = 60; }},
        {"rms", [](auto& s) { s.solution.rms_px = 0.8; }},
        {"match counts",
         [](auto& s) {
             s.solution.inliers = 40;
             s.solution.total = 50;
         }},
        {"camera", [](auto& s) { s.camera_id = 9; }},
        {"minus zero", [](auto& s) { s.solution.color_term = -0.0; }},
    };
    for (const auto& [name, change] : same) {
        SCOPED_TRACE(name);
        CalibrationSnapshot snapshot = Example();
        change(snapshot);
        EXPECT_EQ(BuildRootCalibrationFingerprint(snapshot), base);
    }
    // A changed scale, distortion, photometry, calibration id or image size starts a new lineage.
    // The coefficient case adds a single 0.0: a list of one zero is not an empty list, since the
    // length is hashed as well.
    const std::vector<std::pair<const char*, Change>> different = {
        {"scale x", [](auto& s) { s.solution.pointing.scale_x = 60.5; }},
        {"scale y", [](auto& s) { s.solution.pointing.scale_y = 59; }},
        {"coefficient", [](auto& s) { s.solution.distortion.params_fwd_x = {0.0}; }},
        {"type", [](auto& s) { s.solution.distortion.type = 1; }},
        {"equal aspect", [](auto& s) { s.solution.distortion.equal_aspect = false; }},
        {"centre", [](auto& s) { s.solution.distortion.force_distortion_centre = true; }},
        {"asymmetry", [](auto& s) { s.solution.distortion.asymmetry_corr = true; }},
        {"gamma", [](auto& s) { s.solution.gamma_est = 1.1; }},
        {"photometry valid", [](auto& s) { s.solution.photom_valid = true; }},
        {"calibration id", [](auto& s) { s.calibration_id = 8; }},
        {"image size", [](auto& s) { s.image_width = 1280; }},
    };
    for (const auto& [name, change] : different) {
        SCOPED_TRACE(name);
        CalibrationSnapshot snapshot = Example();
        change(snapshot);
        const std::string changed = BuildRootCalibrationFingerprint(snapshot);
        EXPECT_NE(changed, base);
        // The length check also rules out the empty string, which would pass the inequality above
        // although it means the snapshot was rejected.
        EXPECT_EQ(changed.size(), 16u);
        EXPECT_EQ(changed.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(CalibrationStore, SeedInsertsAndReplacesRemoveErases) {
    CalibrationStore store;
    // An unknown camera gives a null pointer, so callers must test the result before using it.
    EXPECT_EQ(store.Get(1), nullptr);
    store.Seed(Snapshot(1, "a"));
    auto reader = store.Get(1);
    ASSERT_NE(reader, nullptr);
    // Seeding swaps in a new snapshot instead of writing into the old one; that is why the pointer
    // taken above stays valid and unchanged.
    store.Seed(Snapshot(1, "b", 800));
    EXPECT_EQ(store.Get(1)->root_fingerprint, "b");
    // A reader keeps the snapshot it took.
    EXPECT_EQ(reader->root_fingerprint, "a");
    EXPECT_EQ(reader->image_width, 640);
    store.Remove(1);
    // Removing a camera that is already gone must do no harm.
    store.Remove(1);
    EXPECT_EQ(store.Get(1), nullptr);
}

TEST(CalibrationStore, ActivateReplacesOnlyWithinTheSameLineage) {
    struct Case {
        const char* name;
        bool seeded;
        std::string stored;
        std::string fresh;
        std::string expected;
        bool replaced;
    };
    // Activation needs an existing entry and three equal fingerprints: the stored one, the new one
    // and the one the caller expects. In the second row all three are equal but empty, and that is
    // refused.
    const Case cases[] = {
        {"no entry", false, "", "r", "r", false},
        {"empty expectation", true, "", "", "", false},
        {"stored differs", true, "other", "r", "r", false},
        {"new differs", true, "r", "other", "r", false},
        {"same lineage", true, "r", "r", "r", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationStore store;
        if (c.seeded) store.Seed(Snapshot(3, c.stored, 640));
        // The old snapshot is 640 wide and the new one 1024, so the width read back below shows
        // whether the swap took place, independently of the return value.
        EXPECT_EQ(store.Activate(Snapshot(3, c.fresh, 1024), c.expected), c.replaced);
        auto current = store.Get(3);
        if (!c.seeded) {
            // A refused activation must not create an entry; a camera gets its first snapshot
            // through Seed.
            EXPECT_EQ(current, nullptr);
        } else {
            ASSERT_NE(current, nullptr);
            EXPECT_EQ(current->image_width, c.replaced ? 1024 : 640);
        }
    }
}

TEST(CalibrationStore, ReadersSeeWholeSnapshotsWhileAWriterSwapsThem) {
    // Every snapshot's fingerprint names its width; a reader must never see
    // the two disagree.
    auto consistent = [](int width) { return Snapshot(1, "w" + std::to_string(width), width); };
    CalibrationStore store;
    // Seeded before the readers start, because they count a null result as a failure.
    store.Seed(consistent(1));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                auto snapshot = store.Get(1);
                if (!snapshot ||
                    snapshot->root_fingerprint != "w" + std::to_string(snapshot->image_width))
                    ++torn;
            }
        });
    // Thousands of swaps give the readers many chances to catch one half done. The last width is
    // 2999, which the final check expects.
    for (int width = 2; width < 3000; ++width) store.Seed(consistent(width));
    // The readers loop until this is set, so it has to come before the joins or they would wait
    // forever.
    stop = true;
    for (auto& reader : readers) reader.join();
    // Checked after the joins, when no reader can add to the count any more.
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(store.Get(1)->image_width, 2999);
}
