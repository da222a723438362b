// Camera configuration files: the written document, reading it back, the
// relative image paths and the failure cases.
#include "camera/camera_config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "camera/camera_config_keys.h"
#include "camera/camera_value_ranges.h"
#include "camera/detector_settings.h"
#include "camera_test_support.h"

namespace {

namespace fs = std::filesystem;
using tw::camera_test::TempFolder;

// Reads in binary so that comparisons are byte for byte. A path that cannot be opened gives an
// empty string and no failure, so the tests assert the save before they compare what it wrote.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the text is on
// file before the caller's next load or save opens the same path.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The comparison with the checked-in document covers key order, indentation and every default at
// once. Changing a default or adding a key therefore means updating that data file together with
// the counts below. TW_CAMERA_TEST_DATA has to be a string literal, because it is joined to the
// file name at compile time.
TEST(SaveCameraConfigFile, DefaultRecordMatchesTheCheckedInDocument) {
    TempFolder folder;
    const std::string path = folder.File("default.config");
    std::string error;
    ASSERT_TRUE(SaveCameraConfigFile(CamCfg(), StationCfg(), path, &error)) << error;
    EXPECT_EQ(ReadText(path), ReadText(TW_CAMERA_TEST_DATA "/default_camera.config"));

    const nlohmann::json document = nlohmann::json::parse(ReadText(path));
    EXPECT_EQ(document.size(), 3u);
    // size() counts direct members only, so a nested object such as auto_recalibration adds one to
    // the 56, however many keys it holds itself.
    EXPECT_EQ(document["camera"].size(), 56u);
    EXPECT_EQ(document["camera"]["auto_recalibration"].size(), 16u);
    EXPECT_EQ(document["station"].size(), 5u);
    EXPECT_EQ(document["schema_version"], 1);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// The save normalises what it writes but not what it was given: the document holds the corrected
// values, while the caller's record still has the originals afterwards.
TEST(SaveCameraConfigFile, WritesNormalisedValuesAndLeavesTheRecord) {
    TempFolder folder;
    CamCfg camera;
    camera.name = "Roof \xE4\xB8\x9C";  // UTF-8 is written as it is
    // The highest count the file may carry is 9, so 12 is written as 9. The load applies a lower
    // bound as well, where 0 becomes 1.
    camera.autoRecalibrationMinGridCells = 12;
    camera.autoRecalibrationClusterMajority = 1.5;
    // Valid JSON, but an array. Plugin options have to be an object, so the file gets the empty
    // object instead of an error.
    camera.camera_plugin_options = "[1, 2]";
    // Options are parsed and written again in compact form with sorted keys: the spaces and the
    // newline go, and "a" moves before "b". Two spellings of the same options thus give the same
    // stored text.
    camera.detector_options = "{ \"b\": 1,\n \"a\": \"x\" }";
    const std::string path = folder.File("roof.config");
    ASSERT_TRUE(SaveCameraConfigFile(camera, StationCfg(), path, nullptr));

    const std::string text = ReadText(path);
    EXPECT_NE(text.find("\"name\": \"Roof \xE4\xB8\x9C\""), std::string::npos);
    const nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_EQ(document["camera"]["auto_recalibration"]["min_grid_cells"], 9);
    EXPECT_EQ(document["camera"]["auto_recalibration"]["cluster_majority"], 1.0);
    EXPECT_EQ(document["camera"]["camera_plugin_options"], "{}");
    EXPECT_EQ(document["camera"]["detector_options"], "{\"a\":\"x\",\"b\":1}");
    EXPECT_EQ(camera.autoRecalibrationMinGridCells, 12);
    EXPECT_EQ(camera.camera_plugin_options, "[1, 2]");
}

// The save is made to fail at three points: while the text is built, when the file is opened for
// writing, and when the finished text is moved into place. None of them may damage what was there
// before.
TEST(SaveCameraConfigFile, FailureKeepsTheOldFile) {
    TempFolder folder;
    const std::string path = folder.File("cam.config");
    WriteText(path, "previous content\n");

    CamCfg bad_name;
    // The byte 0xFF occurs in no valid UTF-8 sequence, so this name cannot be written as JSON
    // text.
    bad_name.name = "bad \xFF name";
    std::string error;
    EXPECT_FALSE(SaveCameraConfigFile(bad_name, StationCfg(), path, &error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
    EXPECT_EQ(ReadText(path), "previous content\n");

    error.clear();
    EXPECT_FALSE(
        SaveCameraConfigFile(CamCfg(), StationCfg(), folder.File("missing/cam.config"), &error));
    // The part after the colon is the system's own text for a missing path, here because the
    // folder "missing" does not exist. The save does not create folders.
    EXPECT_EQ(error, "open failed: No such file or directory");

    // A folder in the way of the target: the new text cannot take its place.
    fs::create_directory(folder.File("taken.config"));
    EXPECT_FALSE(SaveCameraConfigFile(CamCfg(), StationCfg(), folder.File("taken.config"), &error));
    EXPECT_EQ(error, "rename failed: Is a directory");
    EXPECT_TRUE(fs::is_directory(folder.File("taken.config")));
    // The two entries are cam.config and taken.config. A third would be a temporary file left
    // behind by one of the failed saves.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
}

TEST(SaveCameraConfigFile, ReplacesAnExistingFileWhole) {
    TempFolder folder;
    const std::string path = folder.File("cam.config");
    // The old content is not JSON, so the load below can succeed only if the new document starts
    // at the first byte of the file.
    WriteText(path, std::string(100000, 'x'));
    CamCfg camera;
    camera.name = "replaced";
    // The error text is optional, and so is the station on loading: null pointers are accepted for
    // both.
    ASSERT_TRUE(SaveCameraConfigFile(camera, StationCfg(), path, nullptr));
    CamCfg loaded;
    ASSERT_TRUE(LoadCameraConfigFile(path, loaded, nullptr, false, nullptr));
    EXPECT_EQ(loaded.name, "replaced");
}

// Sets a hand-picked selection of members, texts and flags included, and compares them one by one.
// The numbers are covered more widely by the EveryNumber tests further down, which walk the
// visited keys instead of a fixed list.
TEST(CameraConfigFile, RoundTripKeepsEveryStoredValue) {
    TempFolder folder;
    CamCfg camera;
    camera.name = "East";
    camera.type = "LIBAV";
    camera.device = "rtsp://camera/stream";
    camera.width = 1920;
    camera.height = 1080;
    camera.fps = 25;
    camera.format = "MJPG";
    camera.exposureAuto = false;
    camera.exposureMs = 33.5;
    camera.gain = 7;
    camera.color = true;
    camera.ingleThd = true;
    // The highest unsigned 32-bit value. It would be lost if the number passed through a signed
    // 32-bit integer on its way out or back.
    camera.skip = 4294967295u;
    camera.speedLimit = 12.25f;
    // Unlike 12.25, 0.15 has no exact binary form. It comes back equal only if the file carries
    // enough digits to identify the same float.
    camera.maxDeviationRatio = 0.15f;
    camera.daytimeDetect = true;
    camera.autoRecalibrationMinStars = 31;
    camera.detector_type = "QRV_NATIVE";
    camera.video_exporter_type = "LIBAV";
    camera.detector_options = "{\"k\":2}";
    StationCfg station;
    station.name = "Hill";
    station.longitude = 10.5f;
    station.latitude = -33.25f;
    station.altitude = 812.0f;
    station.utcoffset = -3.5f;
    const std::string path = folder.File("east.config");
    ASSERT_TRUE(SaveCameraConfigFile(camera, station, path, nullptr));

    CamCfg loaded;
    loaded.id = 42;  // not in files: kept
    StationCfg loaded_station;
    std::string error;
    // The flag asks for the station section. A station pointer without it leaves the station as it
    // was, which ReadsTheStationOnlyWhenAsked checks.
    ASSERT_TRUE(LoadCameraConfigFile(path, loaded, &loaded_station, true, &error)) << error;
    EXPECT_EQ(loaded.id, 42);
    EXPECT_EQ(loaded.name, "East");
    EXPECT_EQ(loaded.type, "LIBAV");
    EXPECT_EQ(loaded.device, "rtsp://camera/stream");
    EXPECT_EQ(loaded.width, 1920);
    EXPECT_EQ(loaded.height, 1080);
    EXPECT_EQ(loaded.fps, 25);
    EXPECT_EQ(loaded.format, "MJPG");
    EXPECT_FALSE(loaded.exposureAuto);
    EXPECT_DOUBLE_EQ(loaded.exposureMs, 33.5);
    EXPECT_EQ(loaded.gain, 7);
    EXPECT_TRUE(loaded.color);
    EXPECT_TRUE(loaded.ingleThd);
    EXPECT_EQ(loaded.skip, 4294967295u);
    EXPECT_EQ(loaded.speedLimit, 12.25f);
    EXPECT_EQ(loaded.maxDeviationRatio, 0.15f);
    EXPECT_TRUE(loaded.daytimeDetect);
    EXPECT_EQ(loaded.autoRecalibrationMinStars, 31);
    EXPECT_EQ(loaded.detector_type, "QRV_NATIVE");
    EXPECT_EQ(loaded.video_exporter_type, "LIBAV");
    EXPECT_EQ(loaded.detector_options, "{\"k\":2}");
    EXPECT_EQ(loaded_station.name, "Hill");
    EXPECT_EQ(loaded_station.longitude, 10.5f);
    EXPECT_EQ(loaded_station.latitude, -33.25f);
    EXPECT_EQ(loaded_station.altitude, 812.0f);
    EXPECT_EQ(loaded_station.utcoffset, -3.5f);
}

// One row type serves both directions. MakePathRelative takes folder and path and must give
// stored; ResolvePathRelative takes folder and stored and must give path. The two tables are not
// mirror images: a path outside the folder is stored in full, yet a stored "../" path is still
// resolved.
struct PathCase {
    const char* name;
    std::string folder;
    std::string path;
    std::string stored;
};

TEST(MakePathRelative, KeepsPathsInsideTheFolderRelative) {
    // The sibling row guards against comparing plain text, since "/data/configs2" also starts with
    // "/data/configs". In the dot segment row only "/data" matches as given, so one ".." leaves
    // "configs" and the rest, "./configs/m.png", follows it. Resolved against the folder, that
    // gives /data/configs/m.png again.
    const PathCase cases[] = {
        {"inside a sub-folder", "/data/configs", "/data/configs/masks/east.png", "masks/east.png"},
        {"directly inside", "/data/configs", "/data/configs/east.png", "east.png"},
        {"outside the folder", "/data/configs", "/data/masks/east.png", "/data/masks/east.png"},
        {"a sibling with a common prefix", "/data/configs", "/data/configs2/east.png",
         "/data/configs2/east.png"},
        {"relative path against a rooted folder", "/data/configs", "masks/east.png",
         "masks/east.png"},
        // Inside once normalised; the relative form is taken from the path as
        // given, and reads back to the same file.
        {"inside with a dot segment", "/data/configs", "/data/./configs/m.png",
         ".././configs/m.png"},
        {"empty folder", "", "/data/m.png", "/data/m.png"},
        {"empty path", "/data/configs", "", ""},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(MakePathRelative(c.folder, c.path), c.stored) << c.name;
}

TEST(ResolvePathRelative, GivesFullPathsInNormalForm) {
    // Resolving also tidies the path: in "/srv/./x/../masks/east.png" the "." is dropped and
    // "x/.." cancels out. An empty value has to stay empty, because joined to the folder it would
    // turn an image that is not set into the folder's own path.
    const PathCase cases[] = {
        {"sub-folder", "/data/configs", "/data/configs/masks/east.png", "masks/east.png"},
        {"one folder up", "/data/configs", "/data/masks/east.png", "../masks/east.png"},
        {"absolute with dot segments", "/data/configs", "/srv/masks/east.png",
         "/srv/./x/../masks/east.png"},
        {"empty folder", "", "masks/east.png", "masks/./east.png"},
        {"empty value", "/data/configs", "", ""},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(ResolvePathRelative(c.folder, c.stored), c.path) << c.name;
}

// Covers the three forms a stored image path can take: relative for the mask beside the file, full
// for the dark frame outside its folder, and empty for the flat that is not set. None of the
// images exists, so neither saving nor loading depends on finding them.
TEST(CameraConfigFile, ImagePathsRoundTripRelativeToTheFile) {
    TempFolder folder;
    fs::create_directory(folder.File("configs"));
    const std::string path = folder.File("configs/east.config");
    CamCfg camera;
    camera.mask = folder.File("configs/masks/east.png");
    camera.dark = folder.File("darks/east.png");
    ASSERT_TRUE(SaveCameraConfigFile(camera, StationCfg(), path, nullptr));
    const nlohmann::json document = nlohmann::json::parse(ReadText(path));
    EXPECT_EQ(document["camera"]["mask_path"], "masks/east.png");
    EXPECT_EQ(document["camera"]["dark_path"], folder.File("darks/east.png"));
    EXPECT_EQ(document["camera"]["flat_path"], "");

    CamCfg loaded;
    ASSERT_TRUE(LoadCameraConfigFile(path, loaded, nullptr, false, nullptr));
    // The load gives paths in normal form, so this equality also needs the temporary folder's own
    // path to be free of dot segments.
    EXPECT_EQ(loaded.mask, camera.mask);
    EXPECT_EQ(loaded.dark, camera.dark);
    EXPECT_EQ(loaded.flat, "");
}

// A bare file name has no folder part to be relative to. The save then writes the path as given,
// and the load only normalises it, which turns "masks/./east.png" into "masks/east.png".
TEST(CameraConfigFile, BareFileNameKeepsPathsAsTheyAre) {
    TempFolder folder;
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());
    CamCfg camera;
    camera.mask = "masks/./east.png";
    ASSERT_TRUE(SaveCameraConfigFile(camera, StationCfg(), "bare.config", nullptr));
    const std::string text = ReadText("bare.config");
    CamCfg loaded;
    // The result is kept and asserted further down, because ASSERT_TRUE returns from the test on
    // failure and would skip restoring the working directory.
    const bool loaded_ok = LoadCameraConfigFile("bare.config", loaded, nullptr, false, nullptr);
    // The working directory belongs to the whole process, so later tests in the same run would
    // otherwise start from this test's folder.
    fs::current_path(previous);
    EXPECT_NE(text.find("\"mask_path\": \"masks/./east.png\""), std::string::npos);
    ASSERT_TRUE(loaded_ok);
    EXPECT_EQ(loaded.mask, "masks/east.png");
}

// Loads `document` over a default record; the error text when it fails.
struct LoadResult {
    bool ok;
    std::string error;
    // Starts as a default record. After a failed load it holds whatever was read before the
    // failure, which several tests check.
    CamCfg camera;
    StationCfg station;
};

// Writes the text to a file of its own and loads it with the station asked for. The station name
// is preset to a marker, so a test can tell a station that was never written from one that was
// read with default values.
LoadResult LoadDocument(const std::string& document, const std::string& name = "cam.config") {
    TempFolder folder;
    const std::string path = folder.File(name);
    WriteText(path, document);
    LoadResult result;
    result.station.name = "untouched";
    result.ok = LoadCameraConfigFile(path, result.camera, &result.station, true, &result.error);
    return result;
}

TEST(LoadCameraConfigFile, AcceptsDocumentsWithoutTheKeys) {
    // The third document shows that text after the closing brace is ignored: reading ends with the
    // first complete value.
    for (const char* document : {"{}", "{\"camera\": {}}", "{\"camera\": {}} trailing"}) {
        const LoadResult result = LoadDocument(document);
        EXPECT_TRUE(result.ok) << document << ": " << result.error;
        EXPECT_EQ(result.camera.fps, 30) << document;
        EXPECT_EQ(result.station.name, "untouched") << document;
    }
}

TEST(LoadCameraConfigFile, RefusesADocumentThatIsNotAnObject) {
    // Each of these used to load as a nameless default camera.
    const struct {
        const char* name;
        std::string document;
        // The word the message ends with, which is JSON's name for the type: a quoted text is
        // reported as "string".
        const char* kind;
    } cases[] = {
        {"array", "[1, 2, 3]", "array"},
        {"number", "42", "number"},
        {"text", "\"camera\"", "string"},
        {"null", "null", "null"},
        {"deeply nested arrays", std::string(5000, '[') + std::string(5000, ']'), "array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadResult result = LoadDocument(c.document);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, std::string("camera config is not a JSON object but ") + c.kind);
        EXPECT_EQ(result.camera.fps, 30);
        EXPECT_EQ(result.station.name, "untouched");
    }
}

TEST(LoadCameraConfigFile, RefusesValuesItsMembersCannotHoldAndNamesThem) {
    // Each number lies outside what the member's type can store. For example, -2147483649 is one
    // below the lowest 32-bit integer, 4294967296 is one above the highest unsigned one, and 1e39
    // exceeds the largest float, about 3.4e38.
    const struct {
        const char* document;
        const char* error;
    } cases[] = {
        {R"({"camera": {"name": "A", "fps": 1e300}})",
         "camera config value camera.fps is out of range: 1e+300"},
        {R"({"camera": {"name": "A", "gain": -2147483649}})",
         "camera config value camera.gain is out of range: -2147483649"},
        {R"({"camera": {"name": "A", "resolution": {"width": 99999999999}}})",
         "camera config value camera.resolution.width is out of range: 99999999999"},
        {R"({"camera": {"name": "A", "skip": -1}})",
         "camera config value camera.skip is out of range: -1"},
        {R"({"camera": {"name": "A", "skip": 4294967296}})",
         "camera config value camera.skip is out of range: 4294967296"},
        {R"({"camera": {"name": "A", "speed_limit": 1e39}})",
         "camera config value camera.speed_limit is out of range: 1e+39"},
        {R"({"camera": {"name": "A", "min_length": -3.5e38}})",
         "camera config value camera.min_length is out of range: -3.5e+38"},
        {R"({"camera": {"name": "A"}, "station": {"latitude": 1e39}})",
         "camera config value station.latitude is out of range: 1e+39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const LoadResult result = LoadDocument(c.document);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // A refused load is not undone. The name is read before the offending value and stays in
        // the record, so callers must not take the record as unchanged after a failure.
        EXPECT_EQ(result.camera.name, "A");
    }
}

// Values their members hold but no camera or station can mean.
TEST(LoadCameraConfigFile, RefusesValuesNoCameraCanMeanAndNamesThem) {
    // The limits lie just inside these values: 1000 frames a second, 90 degrees of latitude, 360
    // of longitude and 14 hours of offset. The message quotes the number from the document and not
    // the float member, which is why 1e10 appears as 10000000000.0 while the integer 361 has no
    // decimals.
    const struct {
        const char* document;
        const char* error;
    } cases[] = {
        {R"({"camera": {"fps": 1001}})", "camera config value camera.fps is out of range: 1001"},
        {R"({"station": {"latitude": 1e10}})",
         "camera config value station.latitude is out of range: 10000000000.0"},
        {R"({"station": {"latitude": -90.5}})",
         "camera config value station.latitude is out of range: -90.5"},
        {R"({"station": {"longitude": 361}})",
         "camera config value station.longitude is out of range: 361"},
        {R"({"station": {"longitude": -1e10}})",
         "camera config value station.longitude is out of range: -10000000000.0"},
        {R"({"station": {"utc_offset": 15}})",
         "camera config value station.utc_offset is out of range: 15"},
        {R"({"station": {"utc_offset": -1e10}})",
         "camera config value station.utc_offset is out of range: -10000000000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const LoadResult result = LoadDocument(c.document);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // The refused value is not taken.
        EXPECT_EQ(result.camera.fps, 30);
        // Compared with a fresh StationCfg, so the test does not have to repeat the default values
        // and keeps working when they change.
        EXPECT_EQ(result.station.latitude, StationCfg().latitude);
        EXPECT_EQ(result.station.longitude, StationCfg().longitude);
        EXPECT_EQ(result.station.utcoffset, StationCfg().utcoffset);
    }
}

// A value beyond its range that still means what the nearest edge means is
// taken as that edge: a buffer time at or below one frame keeps the fewest
// frames, one beyond an hour the most, and the editor shows an objects limit
// below 1 as 1.
TEST(LoadCameraConfigFile, TakesAValueBeyondItsRangeAsTheEdgeItMeans) {
    const struct {
        const char* document;
        // What both members must hold after the load. Each row sets only one of the two keys, so
        // the other column carries the default: 1.0 for the buffer time, 32 for the objects limit.
        float buffer_time;
        int objects_limit;
    } cases[] = {
        {R"({"camera": {"buffer_time": -1}})", 0.0f, 32},
        {R"({"camera": {"buffer_time": -5.5}})", 0.0f, 32},
        {R"({"camera": {"buffer_time": 1e30}})", 3600.0f, 32},
        {R"({"camera": {"objects_limit": 0}})", 1.0f, 1},
        {R"({"camera": {"objects_limit": -1}})", 1.0f, 1},
        {R"({"camera": {"objects_limit": -2147483648}})", 1.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const LoadResult result = LoadDocument(c.document);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.camera.bufferTime, c.buffer_time);
        EXPECT_EQ(result.camera.objectsLimit, c.objects_limit);
    }
}

// A frame rate of 0 or less is not set (the camera paces its detection at 30
// frames a second), so a negative one loads as 0, whatever its size; one
// above 1000 or one that is not a number no camera has, and the file is
// refused. What loads saves and loads back the same.
TEST(LoadCameraConfigFile, TakesANegativeFrameRateAsNotSetAndRefusesOnesNoCameraHas) {
    struct Case {
        const char* name;
        // Put into the document without quotes, as raw JSON text. That allows spellings no C++
        // number gives, such as NaN.
        const char* fps;
        bool ok;
        int loaded;         // when it loads
        const char* error;  // the start of the reason, when it does not
    };
    const Case cases[] = {
        {"negative", "-5", true, 0, nullptr},
        {"a negative fraction", "-0.5", true, 0, nullptr},
        {"beyond what an int32 holds", "-1e12", true, 0, nullptr},
        {"a fraction", "25.9", true, 25, nullptr},
        {"above the highest", "1001", false, 30,
         "camera config value camera.fps is out of range: 1001"},
        {"far above", "1e300", false, 30, "camera config value camera.fps is out of range: 1e+300"},
        {"not a number", "NaN", false, 30, "[json.exception.parse_error"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN is not a JSON token, so that row already fails in the parser and the range check
        // never sees it.
        const LoadResult result =
            LoadDocument(std::string(R"({"camera": {"name": "A", "fps": )") + c.fps + "}}");
        ASSERT_EQ(result.ok, c.ok) << result.error;
        // Holds for refused rows too. Their expected value is 30, the default, because the refused
        // rate is not taken.
        EXPECT_EQ(result.camera.fps, c.loaded);
        if (!c.ok) {
            // rfind with position 0 asks whether the text starts with c.error; only the start is
            // compared because the parser's message goes on after it. This has to stay inside the
            // failure branch, since c.error is null in the rows that load.
            EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
            continue;
        }
        // The same file serves every row that loads. Each save replaces it whole, so nothing of
        // the previous row is read back.
        const std::string path = folder.File("again.config");
        std::string error;
        ASSERT_TRUE(SaveCameraConfigFile(result.camera, StationCfg(), path, &error)) << error;
        CamCfg again;
        ASSERT_TRUE(LoadCameraConfigFile(path, again, nullptr, false, &error)) << error;
        EXPECT_EQ(again.fps, c.loaded);
    }
}

// Every number of a camera file, once at each edge of what it may be (its
// range where it has one, its type's otherwise), and every range's value
// just beyond each edge. What the save writes the load takes back as it is;
// what lies beyond a range the save refuses, naming it, and the load refuses
// or takes as the edge, as the rule of the edge it lies beyond says.
class EveryNumber {
  public:
    // f(name, member) for every number of the record and the station, named
    // as in the file's messages.
    template <typename F>
    static void Visit(CamCfg& camera, StationCfg& station, F&& f) {
        // The visitor hands over bare keys, so the section is put in front to match the names used
        // in messages and in the range table. The members differ in type, so f has to accept each
        // of them, texts and flags included.
        VisitCameraSettingKeys(camera, [&](const char* key, auto& member) {
            f(std::string("camera.") + key, member);
        });
        // Width and height sit in the nested resolution object and are named here by hand with
        // that level included, as in the load's messages.
        f("camera.resolution.width", camera.width);
        f("camera.resolution.height", camera.height);
        VisitStationKeys(station, [&](const char* key, auto& member) {
            f(std::string("station.") + key, member);
        });
    }

    // The value of `name` in the record, as a double; NaN when it is none.
    static double Get(CamCfg camera, StationCfg station, const std::string& name) {
        // NaN compares unequal to everything, itself included, so a misspelt name makes the
        // caller's EXPECT_EQ fail instead of passing by chance. The records are taken by value
        // because Visit needs them writable, which also lets callers pass const ones.
        double found = std::nan("");
        Visit(camera, station, [&](const std::string& n, const auto& member) {
            if constexpr (IsNumber<decltype(member)>())
                if (n == name) found = static_cast<double>(member);
        });
        return found;
    }

    // The value of `name` as the file writes it.
    static std::string Json(CamCfg camera, StationCfg station, const std::string& name) {
        // Dumped from the member itself, so an integer appears without decimals and a float with
        // them, just as the error messages quote it. The text stays empty when no key has the
        // name.
        std::string text;
        Visit(camera, station, [&](const std::string& n, const auto& member) {
            if (n == name) text = nlohmann::json(member).dump();
        });
        return text;
    }

    // Sets `name` to `value`; false when `value` is beyond its type.
    static bool Set(CamCfg& camera, StationCfg& station, const std::string& name, double value) {
        bool set = false;
        Visit(camera, station, [&](const std::string& n, auto& member) {
            using Member = std::decay_t<decltype(member)>;
            // The test has to happen at compile time: the visitor also passes texts, and the casts
            // to double below would not compile for them.
            if constexpr (IsNumber<Member>()) {
                // The range is checked before the cast because converting a double that does not
                // fit an integer type is undefined. lowest() is used instead of min(), which for a
                // float is the smallest positive value and not the most negative one.
                if (n != name ||
                    value < static_cast<double>(std::numeric_limits<Member>::lowest()) ||
                    value > static_cast<double>(std::numeric_limits<Member>::max()))
                    return;
                member = static_cast<Member>(value);
                set = true;
            }
        });
        return set;
    }

    template <typename T>
    static constexpr bool IsNumber() {
        using Member = std::decay_t<T>;
        // The language counts bool as arithmetic, so it is excluded by hand. Otherwise the flags
        // would be swept as numbers too.
        return std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>;
    }
};

TEST(CameraConfigFile, EveryNumberAtTheEdgesOfItsRangeSurvivesSaveThenLoad) {
    struct Edge {
        std::string name;
        double value;
    };
    std::vector<Edge> edges;
    // Only there to be walked: the loop needs the names and types of the members, not their
    // values.
    CamCfg probe;
    StationCfg probe_station;
    EveryNumber::Visit(probe, probe_station, [&](const std::string& name, const auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (EveryNumber::IsNumber<Member>()) {
            // Null means the number has no range of its own, and its edges are then the limits of
            // its type. Each number adds two edges, the lowest and the highest.
            const CameraValueRange* range = FindCameraValueRange(name);
            edges.push_back(
                {name, range ? range->lowest
                             : static_cast<double>(std::numeric_limits<Member>::lowest())});
            edges.push_back({name, range
                                       ? range->highest
                                       : static_cast<double>(std::numeric_limits<Member>::max())});
        }
    });

    TempFolder folder;
    const std::string path = folder.File("edge.config");
    // Each edge gets fresh records with a single member changed, so a failure points at that
    // member and not at a combination.
    for (const Edge& edge : edges) {
        SCOPED_TRACE(edge.name + " = " + std::to_string(edge.value));
        CamCfg camera;
        camera.name = "Edge";
        StationCfg station;
        // Also checks the range table: an edge that the member's type cannot hold makes Set return
        // false and stops the test here.
        ASSERT_TRUE(EveryNumber::Set(camera, station, edge.name, edge.value));
        std::string error;
        ASSERT_TRUE(SaveCameraConfigFile(camera, station, path, &error)) << error;
        CamCfg loaded;
        StationCfg loaded_station;
        ASSERT_TRUE(LoadCameraConfigFile(path, loaded, &loaded_station, true, &error)) << error;
        // An exact comparison, without tolerance. A value that was rounded or moved to another
        // limit on the way does not pass.
        EXPECT_EQ(EveryNumber::Get(loaded, loaded_station, edge.name), edge.value);
        EXPECT_EQ(loaded.name, "Edge");
    }
}

TEST(CameraConfigFile, ValuesBeyondARangeAreRefusedBySavingAndReadAsTheRangeSays) {
    TempFolder folder;
    const std::string path = folder.File("beyond.config");
    CamCfg kept;
    kept.name = "kept";
    ASSERT_TRUE(SaveCameraConfigFile(kept, StationCfg(), path, nullptr));
    const std::string before = ReadText(path);
    // Counts the values really tried, so that the loop cannot pass by skipping them. Two for each
    // of six ranges makes 12, less the one that is skipped, gives 11. A new range in the table
    // raises the expected number.
    int tried = 0;
    for (const CameraValueRange& range : kCameraValueRanges) {
        // A step of 1 leaves the range for integers and floats alike. A highest rate of 1000, for
        // example, is tried as 1001.
        for (const double beyond : {range.lowest - 1.0, range.highest + 1.0}) {
            const std::string name(range.name);
            SCOPED_TRACE(name + " = " + std::to_string(beyond));
            CamCfg camera;
            StationCfg station;
            // For the objects limit the upper value is 2147483648, one more than its member can
            // hold, so no record could ever carry it to the save.
            if (!EveryNumber::Set(camera, station, name, beyond)) continue;  // beyond the type
            ++tried;
            const std::string written = EveryNumber::Json(camera, station, name);
            std::string error;
            EXPECT_FALSE(SaveCameraConfigFile(camera, station, path, &error));
            EXPECT_EQ(error, "camera config value " + name + " is out of range: " + written);
            EXPECT_EQ(ReadText(path), before);

            // The same value written by hand.
            const std::string section = name.substr(0, name.find('.'));
            const std::string key = name.substr(name.find('.') + 1);
            const LoadResult result =
                LoadDocument("{\"" + section + "\": {\"" + key + "\": " + written + "}}");
            // The rule depends on the side as well as on the range. A frame rate of -1 is read as
            // 0, while 1001 is refused, although both are checked against the same entry.
            if (BeyondRangeRule(range, beyond) == BeyondRange::kRefuse) {
                EXPECT_FALSE(result.ok);
                EXPECT_EQ(result.error,
                          "camera config value " + name + " is out of range: " + written);
            } else {
                ASSERT_TRUE(result.ok) << result.error;
                EXPECT_EQ(EveryNumber::Get(result.camera, result.station, name),
                          beyond < range.lowest ? range.lowest : range.highest);
            }
        }
    }
    EXPECT_EQ(tried, 11);  // objects_limit has no integer above its range
}

// The camera dialog of the previous version saved a frame rate of 0 (the
// source gave none), a buffer time of 0 or -1 and an objects limit of 0, and
// the next start refused the whole file. Every setting is read back now, and
// the values keep what they meant to the camera.
TEST(LoadCameraConfigFile, ReadsBackWhatThePreviousDialogSavedWithEverySetting) {
    // A rate of 0, a buffer time of -1 and an objects limit of 0 stand among ordinary settings, so
    // the test also shows that reading goes on past them and into the station.
    const LoadResult result = LoadDocument(R"({"camera": {
        "name": "Roof", "type": "LIBAV", "device": "udp://0.0.0.0:5000", "fps": 0,
        "buffer_time": -1, "objects_limit": 0, "speed_limit": 9.5, "gain": 4,
        "mask_path": "/masks/roof.png"},
        "station": {"name": "Hill", "latitude": 47.5}})");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.camera.name, "Roof");
    EXPECT_EQ(result.camera.type, "LIBAV");
    EXPECT_EQ(result.camera.device, "udp://0.0.0.0:5000");
    EXPECT_EQ(result.camera.fps, 0);
    EXPECT_EQ(result.camera.bufferTime, 0.0f);
    EXPECT_EQ(result.camera.objectsLimit, 1);
    EXPECT_EQ(result.camera.speedLimit, 9.5f);
    EXPECT_EQ(result.camera.gain, 4);
    EXPECT_EQ(result.camera.mask, "/masks/roof.png");
    EXPECT_EQ(result.station.name, "Hill");
    EXPECT_EQ(result.station.latitude, 47.5f);
    // No rate: the camera's detection is paced at 30 frames a second; a buffer
    // of at most one frame keeps the fewest frames.
    EXPECT_EQ(EffectiveFrameRate(result.camera, 30), 30);
    // The buffer time was read as 0, and 3 is the fewest frames the detector keeps. The scan
    // options below have a minimum of their own, 10.
    EXPECT_EQ(BuildDetectorOptions(result.camera).FrameBufferCount, 3);
    const BackendOptionList scan = ScanBackendOptions(result.camera, 25);
    // Stops here when the list is empty, because front() on an empty list is undefined.
    ASSERT_FALSE(scan.empty());
    EXPECT_EQ(scan.front(), (std::pair<std::string, std::string>{"FrameBufferCount", "10"}));
}

// The name becomes the file's name, "<name>.config" (and while it is written
// "<name>.config.tmp.<pid>.<n>"), which the file system holds to 255 bytes: a
// longer one is refused both ways, and the message does not repeat it.
TEST(CameraConfigFile, ANameTooLongForAFileNameIsRefused) {
    // With 221 bytes of name and the 12 of ".config.tmp.", 22 of the 255 remain for "<pid>.<n>".
    // The limit comes from the temporary name, as the final one needs only 228 bytes.
    const std::string longest(221, 'n');
    const std::string too_long(222, 'n');
    // 8 << 20 is 8388608 bytes. A message that quoted this name would be megabytes long; the
    // expected one gives only its size.
    const std::string huge(8 << 20, 'n');
    EXPECT_TRUE(LoadDocument(R"({"camera": {"name": ")" + longest + R"("}})").ok);
    for (const std::string* name : {&too_long, &huge}) {
        const LoadResult result = LoadDocument(R"({"camera": {"name": ")" + *name + R"("}})");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "camera config value camera.name is too long: " +
                                    std::to_string(name->size()) + " bytes, at most 221");
        EXPECT_EQ(result.camera.name, CamCfg().name);
    }

    TempFolder folder;
    CamCfg camera;
    camera.name = longest;
    std::string error;
    // Uses the longest name for the file as well, so the temporary and the final name both have to
    // be accepted by the real file system.
    EXPECT_TRUE(
        SaveCameraConfigFile(camera, StationCfg(), folder.File(longest + ".config"), &error))
        << error;
    camera.name = too_long;
    EXPECT_FALSE(SaveCameraConfigFile(camera, StationCfg(), folder.File("cam.config"), &error));
    EXPECT_EQ(error, "camera config value camera.name is too long: 222 bytes, at most 221");
    EXPECT_FALSE(fs::exists(folder.File("cam.config")));
}

TEST(LoadCameraConfigFile, TakesValuesAtTheEdgesOfTheirRangesAndSaturatesRecalibration) {
    // The fraction of the frame rate is dropped, so 1000.9 is taken as 1000, while 1001 is refused
    // elsewhere. The recalibration numbers follow another rule: none of them is refused, whatever
    // its size, and each moves to the nearest value it may have.
    const LoadResult result = LoadDocument(R"({"camera": {
        "fps": 1000.9, "gain": -2147483648, "skip": 4294967295, "speed_limit": 3.4e38,
        "objects_limit": 2147483647, "buffer_time": 1e-3,
        "auto_recalibration": {"min_stars": 1e12, "min_grid_cells": -1e12,
                               "queue_capacity": 99999999999, "min_candidates": -99999999999}},
        "station": {"latitude": -90, "longitude": 360, "utc_offset": -14}})");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.camera.fps, 1000);
    EXPECT_EQ(result.camera.objectsLimit, 2147483647);
    EXPECT_EQ(result.camera.bufferTime, 1e-3f);
    EXPECT_EQ(result.station.latitude, -90.0f);
    EXPECT_EQ(result.station.longitude, 360.0f);
    EXPECT_EQ(result.station.utcoffset, -14.0f);
    EXPECT_EQ(result.camera.gain, -2147483648);
    EXPECT_EQ(result.camera.skip, 4294967295u);
    EXPECT_EQ(result.camera.speedLimit, 3.4e38f);
    EXPECT_EQ(result.camera.autoRecalibrationMinStars, 2147483647);
    // The lower bound of this setting, and not the lowest integer: -1e12 ends at 1, just as
    // -99999999999 ends at 3 for the candidates below.
    EXPECT_EQ(result.camera.autoRecalibrationMinGridCells, 1);
    EXPECT_EQ(result.camera.autoRecalibrationQueueCapacity, 2147483647);
    EXPECT_EQ(result.camera.autoRecalibrationMinCandidates, 3);
}

TEST(SaveCameraConfigFile, RefusesValuesAFileCannotCarryAndKeepsTheOldFile) {
    // JSON has no spelling for infinity or NaN, and the library writes null in their place. The
    // load refuses null for a number, so such a save would leave a file that cannot be read back.
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        // Spoils one member of otherwise default records. The lambdas capture nothing, which is
        // what lets them convert to this plain function pointer.
        void (*spoil)(CamCfg&, StationCfg&);
    } cases[] = {
        {"camera.exposure_ms", [](CamCfg& c, StationCfg&) { c.exposureMs = std::nan(""); }},
        {"camera.speed_limit", [](CamCfg& c, StationCfg&) { c.speedLimit = kInfinity; }},
        {"camera.fovHorizDeg", [](CamCfg& c, StationCfg&) { c.fovHorizDeg = -HUGE_VAL; }},
        {"camera.buffer_time", [](CamCfg& c, StationCfg&) { c.bufferTime = std::nanf(""); }},
        {"station.latitude", [](CamCfg&, StationCfg& s) { s.latitude = std::nanf(""); }},
    };
    TempFolder folder;
    const std::string path = folder.File("cam.config");
    CamCfg saved;
    saved.name = "kept";
    ASSERT_TRUE(SaveCameraConfigFile(saved, StationCfg(), path, nullptr));
    const std::string before = ReadText(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CamCfg camera;
        StationCfg station;
        c.spoil(camera, station);
        std::string error;
        EXPECT_FALSE(SaveCameraConfigFile(camera, station, path, &error));
        EXPECT_EQ(error, std::string("camera config value ") + c.name + " is not a finite number");
        EXPECT_EQ(ReadText(path), before);
    }
    // Only cam.config remains: the refused saves left no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);

    // What a save writes, its load takes back: the largest float included.
    CamCfg extreme;
    extreme.speedLimit = std::numeric_limits<float>::max();
    extreme.minLength = -std::numeric_limits<float>::max();
    extreme.skip = 4294967295u;
    // A NaN here does not stop the save, in contrast to the members in the table above.
    // Recalibration settings are normalised, and this one comes back as 0.6.
    extreme.autoRecalibrationMinInlierRatio = std::nan("");
    ASSERT_TRUE(SaveCameraConfigFile(extreme, StationCfg(), path, nullptr));
    CamCfg loaded;
    std::string error;
    ASSERT_TRUE(LoadCameraConfigFile(path, loaded, nullptr, false, &error)) << error;
    EXPECT_EQ(loaded.speedLimit, extreme.speedLimit);
    EXPECT_EQ(loaded.minLength, extreme.minLength);
    EXPECT_EQ(loaded.autoRecalibrationMinInlierRatio, 0.6);
}

TEST(LoadCameraConfigFile, ConvertsNumbersAndNormalises) {
    // Shows what the load puts right without failing: a fraction is cut off, an integer fills a
    // float, recalibration values move to their limits and an unknown key is ignored.
    const LoadResult result = LoadDocument(R"({"camera": {
        "fps": 25.9, "gain": -3, "speed_limit": 7,
        "resolution": {"width": 640},
        "auto_recalibration": {"min_grid_cells": 0, "final_radius_px": 50},
        "camera_plugin_options": "{ \"z\": 1, \"a\": [1, 2] }",
        "detector_options": "not json",
        "unknown_key": true}})");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.camera.fps, 25);
    EXPECT_EQ(result.camera.gain, -3);
    EXPECT_EQ(result.camera.speedLimit, 7.0f);
    EXPECT_EQ(result.camera.width, 640);
    // Width and height are read separately, so a resolution with only one of them leaves the other
    // at its default.
    EXPECT_EQ(result.camera.height, 0);
    EXPECT_EQ(result.camera.autoRecalibrationMinGridCells, 1);
    EXPECT_EQ(result.camera.autoRecalibrationFinalRadiusPx, 12.0);
    EXPECT_EQ(result.camera.camera_plugin_options, "{\"a\":[1,2],\"z\":1}");
    // Text that is no JSON at all is replaced by the empty object. Only a detector_options value
    // that is itself a text gets this treatment; an object in place of the text fails the load, as
    // the next test shows for the plugin options.
    EXPECT_EQ(result.camera.detector_options, "{}");
}

TEST(LoadCameraConfigFile, StopsAtTheFirstValueOfTheWrongType) {
    struct Case {
        const char* document;
        const char* applied_name;  // the name read before the failure, if any
    };
    // No type is converted into another: 1 is not taken for a flag, nor "25" for a number, and
    // null does not mean "use the default".
    const Case cases[] = {
        {R"({"camera": {"name": "A", "exposure_auto": 1}})", "A"},
        {R"({"camera": {"name": "A", "fps": "25"}})", "A"},
        {R"({"camera": {"name": "A", "gain": null}})", "A"},
        {R"({"camera": {"name": "A", "camera_plugin_options": {"x": 1}}})", "A"},
        {R"({"camera": {"name": "A", "resolution": 5}})", "A"},
        {R"({"camera": {"name": "A", "mask_path": 3}})", "A"},
        {R"({"camera": [1, 2]})", ""},
        {R"({"camera": {"name": 12}})", ""},
    };
    for (const Case& c : cases) {
        const LoadResult result = LoadDocument(c.document);
        EXPECT_FALSE(result.ok) << c.document;
        EXPECT_FALSE(result.error.empty()) << c.document;
        // The name tells how far the load came. It is "A" where a later value was wrong, and still
        // the empty default where the camera section or the name itself was.
        EXPECT_EQ(result.camera.name, c.applied_name) << c.document;
    }
}

TEST(LoadCameraConfigFile, ReadsTheStationOnlyWhenAsked) {
    const std::string document =
        R"({"camera": {"name": "A"}, "station": {"name": "Peak", "longitude": 7.5, "utc_offset": 1}})";
    const LoadResult asked = LoadDocument(document);
    ASSERT_TRUE(asked.ok);
    EXPECT_EQ(asked.station.name, "Peak");
    EXPECT_EQ(asked.station.longitude, 7.5f);
    // The document has no latitude, so the default stays: the keys of a station are optional one
    // by one.
    EXPECT_EQ(asked.station.latitude, StationCfg().latitude);
    EXPECT_EQ(asked.station.utcoffset, 1.0f);

    TempFolder folder;
    WriteText(folder.File("a.config"), document);
    CamCfg camera;
    StationCfg station;
    // The pointer is valid but the flag is false, so the station section is skipped and the
    // default name below remains.
    ASSERT_TRUE(LoadCameraConfigFile(folder.File("a.config"), camera, &station, false, nullptr));
    EXPECT_EQ(station.name, "MySite");

    const LoadResult wrong =
        LoadDocument(R"({"camera": {"name": "A"}, "station": {"latitude": "north"}})");
    EXPECT_FALSE(wrong.ok);
    // The camera is read before the station, so an error in the station leaves the camera's values
    // already in the record.
    EXPECT_EQ(wrong.camera.name, "A");
}

TEST(LoadCameraConfigFile, UnreadableOrBrokenFilesChangeNothing) {
    CamCfg camera;
    camera.name = "kept";
    std::string error;
    EXPECT_FALSE(LoadCameraConfigFile("/nonexistent/cam.config", camera, nullptr, false, &error));
    EXPECT_EQ(error, "open failed: No such file or directory");
    // An empty file, a document cut off in the middle and one that starts with a comment. All
    // three are syntax errors, as comments are not part of JSON.
    for (const char* document : {"", "{\"camera\": {\"name\": \"B\"", "// comment\n{}"}) {
        const LoadResult result = LoadDocument(document);
        EXPECT_FALSE(result.ok) << document;
        EXPECT_NE(result.error.find("parse"), std::string::npos) << result.error;
        // Unlike a value of the wrong type, a syntax error leaves the record untouched. The whole
        // document is parsed before the first member is set, so the "B" in the cut-off one never
        // arrives.
        EXPECT_EQ(result.camera.name, "") << document;
    }
}

// Relative paths count from the folder of the configuration file and not from the working
// directory. Here "../masks/m.png" leaves configs and ends in masks beside it, while the absolute
// flat path ignores the folder and is only normalised.
TEST(LoadCameraConfigFile, ResolvesStoredPathsAgainstTheFileFolder) {
    TempFolder folder;
    fs::create_directory(folder.File("configs"));
    const std::string path = folder.File("configs/cam.config");
    WriteText(
        path,
        R"({"camera": {"mask_path": "../masks/m.png", "flat_path": "/srv/./f/../flat.png"}})");
    CamCfg camera;
    ASSERT_TRUE(LoadCameraConfigFile(path, camera, nullptr, false, nullptr));
    EXPECT_EQ(camera.mask, folder.File("masks/m.png"));
    EXPECT_EQ(camera.flat, "/srv/flat.png");
}

}  // namespace
