/*
 * Runs report generation on real folders and checks the message returned and the files left
 * behind. Most end-to-end tests build a demo event, change one thing in the input, call Report and
 * compare the folder's names. The publication tests drive the steps below that directly: reserve a
 * temporary, write it, validate it, then hard-link it to its final name, with the link function
 * replaced to force failures. The counter behind TemporaryNameSequence is shared by the whole
 * process, so tests read it first and compare against that value. Such a test needs no other
 * thread reserving names meanwhile.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "astrometry/astrometry_report.h"
#include "astrometry/astrometry_report_checks.h"
#include "astrometry/astrometry_report_files.h"
#include "event_astro_test_util.h"
#include "report_demo_event.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

namespace {

namespace fs = std::filesystem;
using namespace event_astro_test;
using namespace tw::astrometry_report;

// Sorted because directory_iterator gives no fixed order. Links, folders and leftover temporaries
// are listed too, so comparing the whole list also proves that nothing extra was left.
std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty text.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A name of the form "<anything>.tmp.<digits>".
bool IsTemporaryName(const std::string& name) {
    const std::size_t mark = name.rfind(".tmp.");
    // 5 is the length of ".tmp.". A name that ends right after the mark is refused here, because
    // all_of over no characters would return true.
    if (mark == std::string::npos || mark + 5 == name.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark + 5), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Replaces whatever the file held, which lets a case swap the demo event image for other bytes.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The first bytes of a PNG file up to its header chunk, for the given size.
std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                       0,    0,    0,    13,   'I',  'H',  'D',  'R'};
    // PNG stores sizes with the most significant byte first: 1920 becomes 0, 0, 7, 128.
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    // The last four zeros stand where the CRC goes and no image data follows, so only code that
    // reads the header alone can get a size from this.
    for (std::uint8_t b : {8, 2, 0, 0, 0, 0, 0, 0, 0})
        bytes.push_back(b);  // depth, colour type, methods, CRC
    return bytes;
}

// The error text starts out non-empty, so a successful run must clear it and a failed one must
// leave a message. Returns "ok" or that message, so that tables can compare one string.
std::string Report(const AstrometryReportInput& input) {
    std::string error = "stale text";
    const bool ok = GenerateAstrometryReport(input, &error);
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? "ok" : error;
}

// Gives each test its own folder and demo event, since a published report makes a second run in
// the same folder fail.
class ReportRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal check: without a folder the demo event must not be written.
        ASSERT_FALSE(dir.Path().empty());
        input = MakeDemoReportEvent(dir.Path());
    }
    // The default names, used while both output paths in the input are empty: the event's name
    // without its extension, plus the report suffix.
    fs::path ImageOut() const { return dir.Path() / "ev.astrometry.png"; }
    fs::path JsonOut() const { return dir.Path() / "ev.astrometry.json"; }

    TempFolder dir;
    AstrometryReportInput input;
};

TEST_F(ReportRun, DemoEventIsReportedBesideTheImage) {
    ASSERT_EQ(Report(input), "ok");
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{"ev.astrometry.json", "ev.astrometry.png", "ev.png"}));

    const std::string png = ReadText(ImageOut());
    std::size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    // Decoding the published bytes shows that the file is a complete image and not just one with a
    // good header. Only the size is needed, so the pixels are freed at once.
    std::uint8_t* pixels =
        SimdImageLoadFromMemory(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(),
                                &stride, &width, &height, &format);
    ASSERT_NE(pixels, nullptr);
    SimdFree(pixels);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);

    const std::string text = ReadText(JsonOut());
    ASSERT_GE(text.size(), 2u);
    // The file ends in exactly one newline after the closing brace.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const nlohmann::json doc = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    // nlohmann::json keeps object keys sorted, so this is alphabetical order and says which keys
    // exist, not where they stand in the file.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"center", "event_image_path", "event_time", "image_height",
                                        "image_width", "match_count", "matches", "report_identity",
                                        "residuals", "rms", "roll_rad", "solution_rms"}));
    EXPECT_EQ(doc["match_count"], 10);
    EXPECT_EQ(doc["matches"].size(), 10u);
    EXPECT_EQ(doc["residuals"].size(), 10u);
    EXPECT_EQ(doc["report_identity"], input.report_identity);
    EXPECT_EQ(doc["event_image_path"], fs::weakly_canonical(input.event_image_path).string());
    EXPECT_EQ(doc["center"]["ra_rad"], input.solution.pointing.ra0_rad);
    EXPECT_GT(doc["rms"]["px"].get<double>(), 0.1);
    // The demo event's scale is 120 arcseconds per pixel, and both figures must come from the same
    // residuals.
    EXPECT_NEAR(doc["rms"]["arcsec"].get<double>(), 120.0 * doc["rms"]["px"].get<double>(), 1e-9);
    // Searches the text because parsed numbers would compare equal either way: the width must be
    // written as an integer and the time with a decimal point.
    EXPECT_NE(text.find("\"image_width\": 640,"), std::string::npos);
    EXPECT_NE(text.find("\"event_time\": 1723491000.0,"), std::string::npos);
    const nlohmann::json& first = doc["matches"][0];
    EXPECT_EQ(first["observation_id"], input.matches[0].obs_id);
    EXPECT_EQ(first["dx"], input.residuals[0].dx);
    // Fixes the sign: dx is the projected catalogue position minus the observed one.
    EXPECT_NEAR(first["catalog_x"].get<double>() - input.observations[0].x, input.residuals[0].dx,
                1e-7);

    for (const fs::path& out : {ImageOut(), JsonOut()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        // Publishing hard-links a temporary to the final name, so a link count of 1 shows that the
        // temporary name is gone. lstat is used so that a symbolic link would not pass for the
        // file.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A second run never replaces the published report.
    EXPECT_EQ(Report(input), "report output already exists");
    // Comparing the bytes, and not only the names, shows that the refused run did not rewrite
    // either file.
    EXPECT_EQ(ReadText(ImageOut()), png);
    EXPECT_EQ(ReadText(JsonOut()), text);
    EXPECT_EQ(Names(dir.Path()).size(), 3u);
}

TEST_F(ReportRun, ResidualsMustMatchTheProjectionWithinTheTolerance) {
    struct Case {
        const char* name;
        std::function<void(AstrometryReportInput&)> change;
        const char* result;
    };
    // The first two cases bracket the tolerance: an error of 0.5e-7 passes and 2e-7 fails.
    const Case cases[] = {
        {"dx off by half the tolerance", [](auto& in) { in.residuals[0].dx += 0.5e-7; }, "ok"},
        {"dx off by twice the tolerance", [](auto& in) { in.residuals[0].dx += 2e-7; },
         "inconsistent astrometry residuals"},
        {"arcseconds not the mean scale times pixels",
         [](auto& in) {
             in.residuals[1].angular_err_arcsec *= 1.001;
             // The match carries a copy of the arcsecond value. Changing both keeps them equal, so
             // only the scale check can refuse this case.
             in.matches[1].residual_arcsec = in.residuals[1].angular_err_arcsec;
         },
         "inconsistent astrometry residuals"},
        {"match residual differs from its sample",
         [](auto& in) { in.matches[2].residual_px += 0.01; }, "inconsistent astrometry residuals"},
        {"one observation matched twice",
         [](auto& in) { in.matches[3].obs_id = in.matches[2].obs_id; },
         "inconsistent astrometry residuals"},
        {"negative weight", [](auto& in) { in.matches[0].weight = -1.0; },
         "inconsistent astrometry residuals"},
    };
    // Each case needs a fresh folder and event: a report published by one would make the next fail
    // for another reason.
    for (const Case& c : cases) {
        TempFolder run;
        AstrometryReportInput changed = MakeDemoReportEvent(run.Path());
        c.change(changed);
        EXPECT_EQ(Report(changed), c.result) << c.name;
        // Success leaves the event image and two outputs, a refusal the event image alone.
        const std::size_t expectedFiles = std::string(c.result) == "ok" ? 3u : 1u;
        EXPECT_EQ(Names(run.Path()).size(), expectedFiles) << c.name;
    }
}

TEST_F(ReportRun, EveryRefusalNamesItsCauseAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(AstrometryReportInput&, const fs::path&)> change;
        const char* message;
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Several cases also pin the order of the checks. Resizing to 100001 observations adds entries
    // with equal ids, yet the answer is the resource limit and not invalid values, so counts are
    // checked before contents.
    const Case cases[] = {
        {"no event image path", [](auto& in, auto&) { in.event_image_path.clear(); },
         "invalid event image path"},
        {"width below 128", [](auto& in, auto&) { in.image_width = 100; },
         "astrometry report resource limit exceeded"},
        {"height below 64", [](auto& in, auto&) { in.image_height = 63; },
         "astrometry report resource limit exceeded"},
        {"too many observations", [](auto& in, auto&) { in.observations.resize(100001); },
         "astrometry report resource limit exceeded"},
        {"too many distortion values",
         [](auto& in, auto&) { in.solution.distortion.params.resize(100001); },
         "astrometry report resource limit exceeded"},
        {"only the image output named",
         [](auto& in, const fs::path& d) { in.output_image_path = (d / "r.png").string(); },
         "output image and JSON paths must both be set"},
        {"JSON output is the event image",
         [](auto& in, const fs::path& d) {
             // Both outputs are set, since naming only one is refused earlier with a different
             // message.
             in.output_image_path = (d / "r.png").string();
             in.output_json_path = in.event_image_path;
         },
         "source and report paths must be distinct"},
        {"outputs name one file two ways",
         [](auto& in, const fs::path& d) {
             fs::create_directory(d / "x");
             // Both spellings resolve to x/r.png, so comparing the paths as plain text would miss
             // the clash. The folder x is created first so that a missing directory cannot be the
             // cause.
             in.output_image_path = (d / "x/../x/r.png").string();
             in.output_json_path = (d / "x/r.png").string();
         },
         "source and report paths must be distinct"},
        {"output folder missing",
         [](auto& in, const fs::path& d) {
             in.output_image_path = (d / "none/r.png").string();
             in.output_json_path = (d / "none/r.json").string();
         },
         "report output directory does not exist"},
        {"dangling link at the JSON output, nothing read",
         [](auto& in, const fs::path& d) {
             fs::create_symlink(d / "nowhere", d / "ev.astrometry.json");
             // With the event image gone as well, the answer still names the output, which shows
             // that the outputs are checked before the image is read.
             fs::remove(in.event_image_path);
         },
         "report output already exists"},
        {"event image missing", [](auto& in, auto&) { fs::remove(in.event_image_path); },
         "event image load failed"},
        {"event image is a folder",
         [](auto& in, const fs::path& d) {
             fs::create_directory(d / "folder.png");
             in.event_image_path = (d / "folder.png").string();
         },
         "event image load failed"},
        {"JPEG under a PNG name",
         [](auto& in, auto&) {
             // A valid JPEG of the right size saved under the .png name: the content decides, not
             // the extension.
             Simd::View<Simd::MiAllocator> image(640, 480, Simd::View<Simd::MiAllocator>::Bgr24);
             std::fill_n(image.data, image.stride * image.height, 0);
             ASSERT_TRUE(image.Save(in.event_image_path, SimdImageFileJpeg, 90));
         },
         "event image header invalid"},
        {"PNG wider than 16384",
         [](auto& in, auto&) { WriteBytes(in.event_image_path, PngHeader(16385, 8)); },
         "astrometry report resource limit exceeded"},
        {"PNG of another size",
         [](auto& in, auto&) {
             in.image_height = 1088;
             in.image_width = 1920;
             // Only the height differs, 1080 against 1088, and the bytes hold no pixels, so the
             // sizes must be compared before decoding. The truncated case after it has the
             // matching 640 x 480, passes that comparison and fails in decoding.
             WriteBytes(in.event_image_path, PngHeader(1920, 1080));
         },
         "event image dimensions do not match"},
        {"truncated PNG",
         [](auto& in, auto&) { WriteBytes(in.event_image_path, PngHeader(640, 480)); },
         "event image load failed"},
        {"no event time", [](auto& in, auto&) { in.event_time = 0.0; },
         "invalid astrometry report values"},
        {"latitude beyond the pole", [](auto& in, auto&) { in.station.latitude = 90.5f; },
         "invalid astrometry report values"},
        {"solution not converged", [](auto& in, auto&) { in.solution.converged = false; },
         "invalid astrometry report values"},
        {"solution without reference time",
         [](auto& in, auto&) { in.solution.pointing.ref_time_unix = 0.0; },
         "invalid astrometry report values"},
        {"photometry not a number", [](auto& in, auto&) { in.solution.gamma_est = nan; },
         "invalid astrometry report values"},
        {"radial lens with a y list",
         [](auto& in, auto&) {
             // Sets type and both lists together, so that the case does not depend on the demo
             // event's own lens.
             in.solution.distortion.type = 1;
             in.solution.distortion.params = {1e-3};
             in.solution.distortion.params_rev_y = {0.0};
         },
         "invalid astrometry report values"},
        {"one residual missing", [](auto& in, auto&) { in.residuals.pop_back(); },
         "match and residual counts differ"},
        {"observation outside the image", [](auto& in, auto&) { in.observations[4].x = 640.0; },
         "invalid astrometry report values"},
        {"observation id twice",
         [](auto& in, auto&) { in.observations[4].id = in.observations[3].id; },
         "invalid astrometry report values"},
        {"catalogue star without id", [](auto& in, auto&) { in.catalog_stars[0].id = -1; },
         "invalid astrometry report values"},
        {"residual not a number", [](auto& in, auto&) { in.residuals[2].dy = nan; },
         "invalid astrometry report values"},
        {"match to an unknown observation", [](auto& in, auto&) { in.matches[0].obs_id = 999; },
         "invalid match reference"},
        {"match to an unknown catalogue star",
         [](auto& in, auto&) { in.matches[0].cat_id = 99999; }, "invalid match reference"},
        {"matched star behind the camera",
         [](auto& in, auto&) {
             // Half a turn in right ascension with the declination negated is the point opposite
             // the camera's axis, which has no image position. fmod brings the angle back under 2
             // pi: 4.0 + 3.1416 = 7.1416 becomes 0.8584.
             in.catalog_stars[0].ra_rad = std::fmod(in.solution.pointing.ra0_rad + kPi, 2.0 * kPi);
             in.catalog_stars[0].dec_rad = -in.solution.pointing.dec0_rad;
         },
         "invalid projected coordinates"},
        {"identity that is not UTF-8", [](auto& in, auto&) { in.report_identity = "camera \xff"; },
         "astrometry report failed"},
    };
    for (const Case& c : cases) {
        TempFolder run;
        AstrometryReportInput changed = MakeDemoReportEvent(run.Path());
        c.change(changed, run.Path());
        // Taken after the change, because the change itself may add or remove files; only what the
        // run does is compared.
        const std::vector<std::string> before = Names(run.Path());
        // In the last case nlohmann::json throws on text that is not UTF-8, and the caller must
        // still get a message and not the exception.
        EXPECT_EQ(Report(changed), c.message) << c.name;
        EXPECT_EQ(Names(run.Path()), before) << c.name;
    }
}

TEST(ReportLimits, SmallestImageIsAllowed) {
    AstrometryReportInput input;
    // Width, height and whether they are allowed. 128 x 64 is the smallest size, and one less on
    // either side is refused. 16384 x 4096 is 67108864 pixels, and one more row is too much.
    const std::int32_t sizes[][3] = {
        {128, 64, 1}, {127, 64, 0}, {128, 63, 0}, {16384, 4096, 1}, {16384, 4097, 0}};
    for (const auto& size : sizes) {
        input.image_width = size[0];
        input.image_height = size[1];
        // A null result means that no limit was exceeded. The lists stay empty, so only the size
        // can decide.
        EXPECT_EQ(CheckResourceLimits(input) == nullptr, size[2] == 1) << size[0] << "x" << size[1];
    }
}

TEST(ReportPaths, DefaultNamesDropOnlyTheLastExtension) {
    struct Case {
        const char* event;
        const char* image;
        const char* json;
        const char* message;
    };
    // "a.b.png" keeps "a.b", a relative path stays relative, and a path ending in a slash has no
    // file name to build on.
    const Case cases[] = {
        {"/data/ev/a.b.png", "/data/ev/a.b.astrometry.png", "/data/ev/a.b.astrometry.json",
         nullptr},
        {"ev.png", "ev.astrometry.png", "ev.astrometry.json", nullptr},
        {"/data/ev/", "", "", "invalid event image path"},
    };
    for (const Case& c : cases) {
        AstrometryReportInput input;
        input.event_image_path = c.event;
        fs::path image, json;
        const char* message = ResolveOutputPaths(input, image, json);
        if (c.message != nullptr) {
            EXPECT_STREQ(message, c.message) << c.event;
            // After a message the two output paths are not examined.
            continue;
        }
        EXPECT_EQ(message, nullptr) << c.event;
        EXPECT_EQ(image.string(), c.image);
        EXPECT_EQ(json.string(), c.json);
    }
}

TEST_F(ReportRun, ReportWithoutMatchesHasZeroFigures) {
    // Both lists are emptied together, because differing counts are refused.
    input.matches.clear();
    input.residuals.clear();
    ASSERT_EQ(Report(input), "ok");
    const std::string text = ReadText(JsonOut());
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["match_count"], 0);
    EXPECT_NE(text.find("\"matches\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"residuals\": [],"), std::string::npos);
    // A mean over no matches would be 0 / 0, and nlohmann::json writes NaN as null, so the text
    // must show a real zero.
    EXPECT_NE(text.find("\"arcsec\": 0.0,"), std::string::npos);
}

TEST_F(ReportRun, JsonKeepsTextAsItIsAndResolvesTheEventPath) {
    input.report_identity = "相机 3 · nuit";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.Path());
    input.event_image_path = "ev.png";
    const std::string result = Report(input);
    // The working directory belongs to the whole process. It is restored before the assertion,
    // which could leave the test early.
    fs::current_path(cwd);
    ASSERT_EQ(result, "ok");
    const std::string text = ReadText(JsonOut());
    EXPECT_NE(text.find("\"report_identity\": \"相机 3 · nuit\""), std::string::npos);
    // The event was given by a relative name, but the report stores the resolved absolute path.
    EXPECT_EQ(nlohmann::json::parse(text)["event_image_path"],
              fs::canonical(dir.Path() / "ev.png").string());
}

// Builds the outputs of a demo report the way a run does, for driving the
// publication step directly.
struct Publication {
    explicit Publication(const fs::path& directory)
        : imageFinal(directory / "r.astrometry.png"), jsonFinal(directory / "r.astrometry.json") {
        Simd::View<Simd::MiAllocator> canvas(160, 90, Simd::View<Simd::MiAllocator>::Bgr24);
        std::fill_n(canvas.data, canvas.stride * canvas.height, 40);
        std::size_t size = 0;
        // Simd allocates the encoded buffer, so it is copied into the vector and released with
        // SimdFree.
        std::uint8_t* encoded =
            SimdImageSaveToMemory(canvas.data, canvas.stride, canvas.width, canvas.height,
                                  SimdPixelFormatBgr24, SimdImageFilePng, 7, &size);
        png.assign(encoded, encoded + size);
        SimdFree(encoded);
        document = {{"center", {{"dec_rad", 0.5}, {"ra_rad", 1.0}}},
                    {"event_image_path", "/x/ev.png"},
                    {"event_time", 1.5},
                    {"match_count", 0u},
                    {"matches", nlohmann::json::array()},
                    {"report_identity", "id"},
                    {"residuals", nlohmann::json::array()},
                    {"rms", {{"arcsec", 0.0}, {"px", 0.0}}},
                    {"roll_rad", 0.0}};
        // Must stay the dump of document: validation compares the file with this text as well as
        // with the document.
        jsonText = document.dump(2) + "\n";
    }
    // The tests pass their own link function here to fail or disturb a chosen step. 160 and 90
    // must match the canvas encoded in the constructor.
    const char* Publish(const HardLink& link) const {
        return PublishReport({imageFinal, jsonFinal, png, jsonText, document, 160, 90}, link);
    }

    fs::path imageFinal;
    fs::path jsonFinal;
    std::vector<std::uint8_t> png;
    nlohmann::json document;
    std::string jsonText;
};

TEST(ReportPublication, PublishesBothFilesAndNoTemporaries) {
    TempFolder dir;
    const Publication publication(dir.Path());
    // A null message means success.
    EXPECT_EQ(publication.Publish(LinkWithoutFollowing), nullptr);
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{"r.astrometry.json", "r.astrometry.png"}));
    EXPECT_EQ(ReadText(publication.jsonFinal), publication.jsonText);
}

TEST(ReportPublication, FailedJsonLinkOnAFreeNameTakesTheImageBack) {
    TempFolder dir;
    const Publication publication(dir.Path());
    const HardLink failJson = [&](const fs::path& existing, const fs::path& newName) {
        // For the JSON name the && stops before the real link, so nothing is created and a failure
        // is reported; the image is linked as usual.
        return newName != publication.jsonFinal && LinkWithoutFollowing(existing, newName);
    };
    // The JSON name is still free, so the message is a general failure and not "already exists".
    // The folder must end up empty: an image already linked goes, and so do both temporaries.
    EXPECT_STREQ(publication.Publish(failJson), "report publish failed");
    EXPECT_TRUE(Names(dir.Path()).empty());
}

TEST(ReportPublication, FinalTakenJustBeforeTheLinkIsNeverReplaced) {
    TempFolder dir;
    const Publication publication(dir.Path());
    const HardLink racing = [&](const fs::path& existing, const fs::path& newName) {
        // The temporary stream closes at the end of this statement, so the other file is complete
        // before the link is tried. A hard link fails on a taken name and does not replace it.
        if (newName == publication.imageFinal) std::ofstream(newName) << "another program";
        return LinkWithoutFollowing(existing, newName);
    };
    EXPECT_STREQ(publication.Publish(racing), "report output already exists");
    // Only the other program's file remains: no JSON without its image, and no temporaries.
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"r.astrometry.png"});
    EXPECT_EQ(ReadText(publication.imageFinal), "another program");
}

TEST(ReportPublication, TakenTemporaryNameCostsOneAttempt) {
    TempFolder dir;
    const fs::path finalPath = dir.Path() / "r.astrometry.png";
    const std::uint64_t seed = 0x5eed;
    const std::uint64_t next = TemporaryNameSequence().load();
    // The first attempt uses counter ^ seed, so this file takes exactly the name that Reserve will
    // try first. With a counter of 0 that is 24301.
    const fs::path taken = dir.Path() / ("r.astrometry.png.tmp." + std::to_string(next ^ seed));
    std::ofstream(taken) << "left by an earlier run";

    TemporarySibling temporary;
    ASSERT_TRUE(temporary.Reserve(finalPath, seed));
    // The second attempt has the next counter value and the attempt number 1 in the upper 32 bits.
    // With a counter of 0 at the start, the number is 1 ^ 2^32 ^ 24301 = 4294991596.
    const std::uint64_t second = (next + 1) ^ (std::uint64_t{1} << 32) ^ seed;
    EXPECT_EQ(temporary.Path(), dir.Path() / ("r.astrometry.png.tmp." + std::to_string(second)));
    // The counter advances once per attempt, whether or not the name was free.
    EXPECT_EQ(TemporaryNameSequence().load(), next + 2);
    struct stat st {};
    ASSERT_EQ(::stat(temporary.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The taken file must be neither opened for writing nor removed.
    EXPECT_EQ(ReadText(taken), "left by an earlier run");

    ASSERT_TRUE(temporary.Remove());
    EXPECT_FALSE(fs::exists(temporary.Path()));
    // Removing again still succeeds, so a cleanup path may run after an earlier removal.
    EXPECT_TRUE(temporary.Remove());
}

TEST(ReportPublication, TemporaryIsWrittenThroughItsOwnDescriptor) {
    TempFolder dir;
    TemporarySibling temporary;
    ASSERT_TRUE(temporary.Reserve(dir.Path() / "r.png"));
    // Whatever now stands at the name, the content goes to the file created.
    const fs::path created = dir.Path() / "created";
    // Renaming moves the created file away while the descriptor stays open on it, and a different
    // file then takes the name. Writing by path would hit the decoy.
    fs::rename(temporary.Path(), created);
    std::ofstream(temporary.Path()) << "decoy";
    ASSERT_TRUE(WriteFile(temporary, "report", 6));
    EXPECT_EQ(ReadText(created), "report");
    EXPECT_EQ(ReadText(temporary.Path()), "decoy");
}

TEST(ReportPublication, ChangedTemporaryFailsValidation) {
    TempFolder dir;
    const Publication publication(dir.Path());
    TemporarySibling image, json;
    ASSERT_TRUE(image.Reserve(publication.imageFinal));
    ASSERT_TRUE(json.Reserve(publication.jsonFinal));
    ASSERT_TRUE(WriteFile(image, publication.png.data(), publication.png.size()));
    ASSERT_TRUE(WriteFile(json, publication.jsonText.data(), publication.jsonText.size()));
    EXPECT_TRUE(ValidateTemporaryOutputs(image.Path(), json.Path(), publication.png,
                                         publication.jsonText, publication.document, 160, 90));
    // The files are unchanged, but the expected height is 91 and the encoded image has 90 rows.
    EXPECT_FALSE(ValidateTemporaryOutputs(image.Path(), json.Path(), publication.png,
                                          publication.jsonText, publication.document, 160, 91));
    // A trailing space still parses to the same document, so only the comparison of the exact text
    // can notice it.
    std::ofstream(json.Path(), std::ios::app) << " ";
    EXPECT_FALSE(ValidateTemporaryOutputs(image.Path(), json.Path(), publication.png,
                                          publication.jsonText, publication.document, 160, 90));
}

// /proc/self is a directory in which no file can ever be created, even by
// root.
TEST_F(ReportRun, DirectoryThatRefusesNewFilesFailsTheReservation) {
    ASSERT_TRUE(fs::is_directory("/proc/self"));
    struct Case {
        const char* imageDir;
        const char* jsonDir;
        const char* message;
    };
    // A null folder stands for the test's own, so each case makes just one of the two reservations
    // fail.
    const Case cases[] = {{"/proc/self", nullptr, "report image write failed"},
                          {nullptr, "/proc/self", "report JSON write failed"}};
    for (const Case& c : cases) {
        AstrometryReportInput changed = input;
        changed.output_image_path =
            (c.imageDir ? fs::path(c.imageDir) : dir.Path()) / "ev.astrometry.png";
        changed.output_json_path =
            (c.jsonDir ? fs::path(c.jsonDir) : dir.Path()) / "ev.astrometry.json";
        const std::uint64_t before = TemporaryNameSequence().load();
        EXPECT_EQ(Report(changed), c.message);
        // Each attempt takes one counter value, so at least 100 names were tried before giving up.
        // The difference is used because earlier tests in the process have advanced the counter.
        EXPECT_GE(TemporaryNameSequence().load() - before, 100u);
        // In the second case the image side can be reserved before the JSON side fails, and its
        // temporary must be gone too.
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"ev.png"});
    }
}

TEST(ReportFiles, ReadingRefusesAFileThatGrowsWhileRead) {
    std::vector<std::uint8_t> bytes;
    // Its status reports no bytes, yet reading it gives some.
    EXPECT_EQ(ReadSourceFile("/proc/self/status", bytes), 1);
    // A directory is refused with the same code, 1; 0 means that the file was read.
    EXPECT_EQ(ReadSourceFile("/proc/self", bytes), 1);

    TempFolder dir;
    std::ofstream(dir.Path() / "empty");
    // An empty regular file is no error. The vector is reused from the calls above and must come
    // back empty.
    EXPECT_EQ(ReadSourceFile(dir.Path() / "empty", bytes), 0);
    EXPECT_TRUE(bytes.empty());
}

TEST(ReportFiles, AnythingAtAPathOccupiesIt) {
    TempFolder dir;
    // A check that follows links would call this name free, although creating a file there would
    // meet the link.
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "dangling");
    std::ofstream(dir.Path() / "file");
    EXPECT_TRUE(PathOccupied(dir.Path() / "dangling"));
    EXPECT_TRUE(PathOccupied(dir.Path() / "file"));
    EXPECT_TRUE(PathOccupied(dir.Path()));
    EXPECT_FALSE(PathOccupied(dir.Path() / "free"));
    // A path below a regular file cannot exist. The system reports this differently from a missing
    // name, and it still counts as not occupied.
    EXPECT_FALSE(PathOccupied(dir.Path() / "file" / "below"));
}

TEST(ReportDemoTool, WritesTheReportOnceAndRefusesABadResidual) {
    TempFolder good;
    // The build supplies the tool's path as a macro.
    const std::string tool = TW_REPORT_DEMO_PATH;
    EXPECT_EQ(std::system((tool + " " + good.Path().string() + " > /dev/null").c_str()), 0);
    EXPECT_EQ(Names(good.Path()),
              (std::vector<std::string>{"ev.astrometry.json", "ev.astrometry.png", "ev.png"}));
    for (const std::string& name : Names(good.Path())) EXPECT_FALSE(IsTemporaryName(name)) << name;
    // The same folder again: the report is already there, so the tool must end with a non-zero
    // status.
    EXPECT_NE(std::system((tool + " " + good.Path().string() + " > /dev/null").c_str()), 0);

    TempFolder bad;
    EXPECT_NE(std::system((tool + " " + bad.Path().string() + " --bad-dx > /dev/null").c_str()), 0);
    // The tool writes its event image before the report is refused, so that file alone remains.
    EXPECT_EQ(Names(bad.Path()), std::vector<std::string>{"ev.png"});
}

}  // namespace
