// The search half of automatic plate solving: scale bands, passes, crops,
// the pointing hint, index discovery and the texts of a crop that cannot be
// solved. Index files come from the installed Tycho-2 set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "astrometry/diduvu_blind_solve.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

namespace fs = std::filesystem;

const std::string kIndexDir = TW_INDEX_DIR;
// This is built from kIndexDir during static initialisation, which works because objects within
// one source file are initialised in the order they are defined.
const std::string kWideIndex = kIndexDir + "/index-tycho2-19.littleendian.fits";

TEST(AutoSolveSearch, ScaleBandsFollowTheFieldOfView) {
    struct Case {
        double fov;
        std::vector<std::pair<double, double>> bands;
    };
    const Case cases[] = {
        {0.0, {{30, 75}, {70, 135}, {10, 32}}},
        {90.0, {{49.5, 144}, {30, 75}, {70, 135}, {10, 32}}},
        {120.0, {{66, 178}, {30, 75}, {70, 135}, {10, 32}}},
    };
    for (const Case& c : cases) {
        const std::vector<ScaleBand> bands = BuildScaleBands(c.fov);
        // The sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(bands.size(), c.bands.size()) << c.fov;
        for (std::size_t i = 0; i < bands.size(); ++i) {
            EXPECT_DOUBLE_EQ(bands[i].fov_min_deg, c.bands[i].first) << c.fov;
            EXPECT_DOUBLE_EQ(bands[i].fov_max_deg, c.bands[i].second) << c.fov;
        }
    }
}

// A hint adds one pass in front of the blind ones. Of the two blind passes the first is cheap and
// open to all bands; the second tries a hundred times as many quads and twice the stars, and is
// marked for the guessed band.
TEST(AutoSolveSearch, PassesAndBandScales) {
    const std::vector<BlindPassSpec> hinted = BuildBlindPasses(true);
    ASSERT_EQ(hinted.size(), 3u);
    EXPECT_TRUE(hinted[0].use_hint);
    const std::vector<BlindPassSpec> blind = BuildBlindPasses(false);
    ASSERT_EQ(blind.size(), 2u);
    for (const BlindPassSpec& p : blind) EXPECT_FALSE(p.use_hint);
    EXPECT_EQ(blind[0].max_quads, 4000);
    EXPECT_EQ(blind[0].max_matches, 30000);
    EXPECT_EQ(blind[0].max_stars, 30);
    EXPECT_FALSE(blind[0].fov_band_only);
    EXPECT_EQ(blind[1].max_quads, 400000);
    EXPECT_EQ(blind[1].max_matches, 0);
    EXPECT_EQ(blind[1].max_stars, 60);
    EXPECT_TRUE(blind[1].fov_band_only);

    double lo = 0.0;
    double hi = 0.0;
    // Degrees become arcseconds per pixel over the image width: 30 x 3600 / 1920 = 56.25 and 75 x
    // 3600 / 1920 = 140.625.
    ASSERT_TRUE(BandScaleRange({30, 75}, 1920, lo, hi));
    EXPECT_DOUBLE_EQ(lo, 56.25);
    EXPECT_DOUBLE_EQ(hi, 140.625);
    // The run's limits (0.5 to 180 degrees) cut a band; a band beyond them is empty.
    ASSERT_TRUE(BandScaleRange({0.1, 300}, 1920, lo, hi));
    EXPECT_DOUBLE_EQ(lo, 1800.0 / 1920);
    EXPECT_DOUBLE_EQ(hi, 648000.0 / 1920);
    // A guess of 400 degrees would give such a band: 0.55 x 400 = 220 at the low end, with the
    // high end capped at 178.
    EXPECT_FALSE(BandScaleRange({220, 178}, 1920, lo, hi));
    ASSERT_TRUE(BandScaleRange({30, 75}, 1, lo, hi));  // width 1 divides by 1
    EXPECT_DOUBLE_EQ(lo, 108000.0);
}

TEST(AutoSolveSearch, CropRectangles) {
    struct Case {
        int crop;
        int width;
        int height;
        PixRect rect;
    };
    // A crop is a fraction of each side placed around its own centre. Crop 0 takes half of 1920 x
    // 1080, so 960 x 540 starting at (480, 270). Crop 4 takes 0.55, so 1056 x 594, and x = 48 puts
    // its centre at 576, which is 0.3 of the width. In the last row x = 8 is 40 - 32, the furthest
    // right a 32 px crop fits.
    const Case cases[] = {
        {0, 1920, 1080, {480, 270, 960, 540}}, {3, 1920, 1080, {144, 81, 1632, 918}},
        {4, 1920, 1080, {48, 243, 1056, 594}}, {7, 1920, 1080, {432, 459, 1056, 594}},
        {2, 40, 100, {4, 30, 32, 40}},  // 0.4 of 40 px is 16: at least 32
        {5, 40, 100, {8, 23, 32, 55}},  // pushed back inside the image
    };
    for (const Case& c : cases) {
        const PixRect r =
            CropRectangle(kAutoSolveCrops[static_cast<std::size_t>(c.crop)], c.width, c.height);
        EXPECT_EQ(r.x, c.rect.x) << c.crop << " " << c.width;
        EXPECT_EQ(r.y, c.rect.y) << c.crop << " " << c.width;
        EXPECT_EQ(r.w, c.rect.w) << c.crop << " " << c.width;
        EXPECT_EQ(r.h, c.rect.h) << c.crop << " " << c.width;
    }
}

TEST(AutoSolveSearch, PointingHintNeedsAnElevationAboveHalfADegree) {
    const double jd = 2460380.0833333;
    struct Case {
        double az;
        double el;
        bool valid;
    };
    // The lower elevation limit is exclusive and the upper one inclusive. An azimuth of -1000 is
    // accepted when the elevation is good, so the elevation decides whether a pointing was given,
    // but a NaN azimuth is refused.
    const Case cases[] = {{180, 0.5, false},    {180, 0.51, true}, {180, 90, true},
                          {180, 90.01, false},  {-1000, 45, true}, {NAN, 45, false},
                          {-1000, -1000, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(ResolvePointingHint(jd, 23.0, 110.0, c.az, c.el).valid, c.valid)
            << c.az << " " << c.el;
    }
    // The zenith lies at the station's latitude.
    EXPECT_NEAR(ResolvePointingHint(jd, 23.0, 110.0, 0.0, 90.0).dec_deg, 23.0, 0.5);
}

// `count` stars with fluxes that fall with their index, spread over a
// 400 x 300 area at random.
std::vector<ImageStarObs> RandomPool(int count, unsigned seed) {
    // A fixed seed repeats the same stars on every run with one standard library. Another library
    // may map the generator's numbers to other positions, so tests should not rely on exact
    // coordinates.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(0.0, 400.0);
    std::uniform_real_distribution<double> y(0.0, 300.0);
    std::vector<ImageStarObs> pool;
    for (int i = 0; i < count; ++i) {
        ImageStarObs o;
        o.id = i + 1;
        o.x = x(random);
        o.y = y(random);
        // The pool comes out already sorted by brightness, starting at 1000 and falling by 1 per
        // star, so ids and brightness ranks agree until a test changes a flux.
        o.flux = 1000.0 - i;
        o.snr = 20.0;
        pool.push_back(o);
    }
    return pool;
}

TEST(AutoSolveSearch, AttemptsInSearchOrderAndTheOrderTheyStartIn) {
    // (pass, band) of each group of eight crops.
    using Groups = std::vector<std::pair<int, int>>;
    // This condenses an order into one (pass, band) pair per eight attempts, checking on the way
    // that each group runs through crops 0 to 7. It uses EXPECT because the ASSERT macros need a
    // function that returns void.
    const auto groups = [](const std::vector<CropAttempt>& attempts,
                           const std::vector<std::size_t>& order) {
        Groups g;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const CropAttempt& a = attempts[order[k]];
            EXPECT_EQ(a.crop_index, static_cast<int>(k % 8));
            if (k % 8 == 0) g.push_back({a.pass_index, a.band_index});
        }
        return g;
    };
    struct Case {
        double fov;
        Groups search;
        Groups start;
    };
    // Band numbers follow BuildScaleBands. With no guess, band 0 is 30-75; with a guess of 90,
    // band 0 is 49.5-144 and the fixed bands move to 1, 2 and 3. Without a guess there are 6 x 8 =
    // 48 attempts, with one 5 x 8 = 40.
    const Case cases[] = {
        // Blind: two passes over three bands, started as searched.
        {0.0,
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}},
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        // A 90-degree guess: the dear pass keeps to the guess's band; the
        // cheap pass starts with the bands that hold 90 degrees, then 30-75
        // (a ratio of 1.2 away), then 10-32 (2.8).
        {90.0, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}, {{0, 0}, {0, 2}, {0, 1}, {0, 3}, {1, 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<ScaleBand> bands = BuildScaleBands(c.fov);
        const std::vector<BlindPassSpec> passes = BuildBlindPasses(false);
        // The third argument says whether band 0 comes from a guess. When it is false, the pass
        // marked for the guessed band runs over all the bands instead.
        const std::vector<CropAttempt> attempts =
            BuildSearchAttempts(passes, bands, c.fov > 0.0, 1920, 1080);
        // The identity order lets the same helper read the attempts as they were built.
        std::vector<std::size_t> identity(attempts.size());
        for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
        EXPECT_EQ(groups(attempts, identity), c.search) << c.fov;
        // Reordering stays within a pass: band 2 moves ahead of band 1, yet pass 1 remains last.
        EXPECT_EQ(groups(attempts, GuessFirstOrder(attempts, c.fov)), c.start) << c.fov;
        const CropAttempt& first = attempts.front();
        EXPECT_EQ(first.rect.w, 960);
        EXPECT_EQ(first.rect.x, 480);
        EXPECT_DOUBLE_EQ(first.size, 0.5);
    }
}

TEST(AutoSolveSearch, CropStarsAreTheBrightestInside) {
    // The random values serve as a starting point; the positions that matter are overwritten
    // below.
    std::vector<ImageStarObs> pool = RandomPool(3, 1);
    pool[0].x = 10.0;  // right edge of the crop: outside
    pool[1].x = 9.999;
    pool[2].x = 0.0;
    pool[0].y = pool[1].y = pool[2].y = 5.0;
    // The last star becomes the brightest, so returning the stars in pool order would fail the id
    // checks.
    pool[2].flux = 5000.0;
    const std::vector<ImageStarObs> stars = CropStars(pool, {0, 0, 10, 10});
    ASSERT_EQ(stars.size(), 2u);
    EXPECT_EQ(stars[0].id, 3);
    EXPECT_EQ(stars[1].id, 2);
}

// The crop covers the whole area of RandomPool, so no star falls outside. The scales are those of
// a 30-75 band on a 1920 px image and do not follow the `band` argument; a test with another band
// has to set them itself.
CropAttempt Attempt(const BlindPassSpec& pass, const ScaleBand& band) {
    return {0, 1, 0, pass, band, 56.25, 140.625, {0, 0, 400, 300}, 0.5};
}

// The star count is checked before the indexes: nine stars fail on the count, while ten get past
// it and fail on the empty bundle.
TEST(AutoSolveSearch, TooFewCropStars) {
    const BlindPassSpec pass{4000, 30000, 30, false, false};
    const ScaleBand band{30, 75};
    const IndexBundle none;
    LogCapture log;
    const CropSolveResult result =
        SolveCrop(none, RandomPool(9, 2), Attempt(pass, band), {}, nullptr);
    EXPECT_FALSE(result.solved);
    EXPECT_EQ(result.failure, "crop 0.500000 星池内星数不足");
    EXPECT_NE(log.Text().find("warning [AutoSolve] band 1 crop 0.50: crop 0.500000 星池内星数不足 "
                              "(9 stars in crop)"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(SolveCrop(none, RandomPool(10, 2), Attempt(pass, band), {}, nullptr).failure,
              "No indexes match crop scale range");
}

TEST(AutoSolveSearch, UnsolvableCropHandsOverItsBrightestStars) {
    const IndexBundle bundle = LoadIndexBundle(kIndexDir);
    ASSERT_FALSE(bundle.Empty());
    // The low quad and match limits keep the failing solve short.
    const BlindPassSpec pass{200, 1000, 30, false, false};
    const ScaleBand band{30, 75};
    struct Case {
        int stars;
        std::size_t handed;
    };
    // Ten stars are handed over whole, while 40 are cut to the pass's limit of 30.
    for (const Case c : {Case{10, 10}, Case{40, 30}}) {
        LogCapture log;
        const CropSolveResult result =
            SolveCrop(bundle, RandomPool(c.stars, 3), Attempt(pass, band), {}, nullptr);
        EXPECT_FALSE(result.solved);
        EXPECT_EQ(result.failure, "crop 0.500000 blind solve failed");
        ASSERT_EQ(result.field.size(), c.handed);
        EXPECT_NE(log.Text().find("[AutoSolve] pass 0 band 1 crop 0.50: blind solve with " +
                                  std::to_string(c.handed) + " stars"),
                  std::string::npos);
        EXPECT_NE(log.Text().find("blind solve failed (tries="), std::string::npos);
    }
}

TEST(AutoSolveSearch, StoppingEndsARunningSolveAtOnce) {
    const IndexBundle bundle = LoadIndexBundle(kIndexDir);
    ASSERT_FALSE(bundle.Empty());
    // No quad limit over 60 random stars: left alone, this solve searches for
    // well over half a minute.
    const BlindPassSpec pass{0, 0, 60, false, false};
    const ScaleBand band{10, 135};
    CropAttempt attempt = Attempt(pass, band);
    // The crop is 400 px wide, so the band is 10 x 3600 / 400 = 90 to 135 x 3600 / 400 = 1215
    // arcseconds per pixel, far wider than the helper's default.
    attempt.lo_arcsec_px = 10.0 * 3600.0 / 400.0;
    attempt.hi_arcsec_px = 135.0 * 3600.0 / 400.0;
    SolveStop stop;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&stop, &stopped] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The time is taken before the stop is requested, so the measured delay includes the
        // request itself.
        stopped = std::chrono::steady_clock::now();
        stop.Stop();
    });
    LogCapture log;
    const CropSolveResult result = SolveCrop(bundle, RandomPool(60, 4), attempt, {}, &stop);
    // The end time is read before the join, so waiting for the helper thread does not count
    // towards the delay.
    const auto ended = std::chrono::steady_clock::now();
    // The join makes it safe to read `stopped`, which the other thread writes without a lock.
    stopper.join();
    EXPECT_LT(ended - stopped, std::chrono::seconds(1));
    EXPECT_FALSE(result.solved);
    EXPECT_EQ(result.failure, "crop 0.500000 blind solve failed");
    // If the solve had ended by itself before the stop, the time check would pass with a negative
    // delay; this log line rules that out.
    EXPECT_NE(log.Text().find("[AutoSolve] pass 0 band 1 crop 0.50: blind solve stopped"),
              std::string::npos);

    // Once stopped, a solve ends before it searches.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SolveCrop(bundle, RandomPool(60, 4), attempt, {}, &stop).solved);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(AutoSolveSearch, IndexDiscovery) {
    TempFolder folder;
    const fs::path& dir = folder.Path();
    EXPECT_TRUE(LoadIndexBundle(dir.string()).Empty());
    EXPECT_TRUE(LoadIndexBundle("").Empty());
    EXPECT_TRUE(LoadIndexBundle(kWideIndex).Empty());  // a file, not a folder

    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the folder is scanned.
    std::ofstream(dir / "notes.fits") << "not a FITS file";
    fs::create_directory(dir / "sub.fits");
    // The target is a real index, so the .fit ending is the one reason to leave it out. The other
    // two entries have the right ending but no usable content.
    fs::create_symlink(kWideIndex, dir / "wrong.fit");
    EXPECT_TRUE(LoadIndexBundle(dir.string()).Empty());

    // Names that differ in one letter, both links to an index file.
    fs::create_symlink(kWideIndex, dir / "index-a.fits");
    fs::create_symlink(kWideIndex, dir / "index-b.fits");
    LogCapture log;
    const IndexBundle bundle = LoadIndexBundle(dir.string());
    ASSERT_EQ(bundle.Indexes().size(), 2u);
    const std::string text = log.Text();
    // Files are loaded in descending name order, so b has to be logged ahead of a. The scale
    // printed is in arcseconds: 84000 to 120000 is about 23.3 to 33.3 degrees.
    const std::size_t b = text.find("[AutoSolve] loaded index: " + (dir / "index-b.fits").string() +
                                    " (scale 84000.0-120000.0\")");
    const std::size_t a = text.find("[AutoSolve] loaded index: " + (dir / "index-a.fits").string());
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(b, a);
}

}  // namespace
