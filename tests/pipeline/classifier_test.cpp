// The classifier adapter with its plug-in: loading models (options, NCNN
// paths, network size, encrypted models), choosing among plug-ins and model
// candidates, and running detection through the letterbox.
#include "pipeline/classifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/model_candidates.h"
#include "model_file_support.h"
#include "test_plugins.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

using namespace pipeline_test;
using nlohmann::json;
using View = Classifier::View;
using Rect = Classifier::Rect;

// ---- A plug-in table inside the test, for exact checks of the calls ----

struct FakeClassifier {
    // The first fields script what the fake functions answer, and the later ones record what the
    // classifier did with them. Status 0 means success.
    int32_t create_status = 0;
    bool create_gives_null = false;
    int32_t load_status = 0;
    std::string error;  // get_last_error for any context
    std::string config;
    int creates = 0;
    int destroys = 0;
};
// The plug-in table holds plain function pointers that cannot carry test state, so the state is
// global and the tests using it must not overlap.
FakeClassifier g_fake;
// Only the address is used, as a context that is not null; the fakes never read through it.
int g_fake_context = 0;

// The context is handed out even when the status reports failure, unless the script asks for null.
// This lets a test check who cleans up after a failed creation.
int32_t FakeCreate(ClsPluginCtx** out) {
    ++g_fake.creates;
    *out = g_fake.create_gives_null ? nullptr : reinterpret_cast<ClsPluginCtx*>(&g_fake_context);
    return g_fake.create_status;
}
void FakeDestroy(ClsPluginCtx*) {
    ++g_fake.destroys;
}
// The pointer refers into the global string, so it holds only until that string is changed or the
// state is reset.
const char* FakeError(ClsPluginCtx*) {
    return g_fake.error.c_str();
}
// Records the text before the status is returned, so an empty config proves that load_model was
// never reached.
int32_t FakeLoad(ClsPluginCtx*, const char* config) {
    g_fake.config = config;
    return g_fake.load_status;
}
int32_t FakeDetect(ClsPluginCtx*, const uint8_t*, int32_t, int32_t, int32_t, ClsResult*) {
    return 0;
}

ClassifierRegistry::Entry FakeEntry(const std::string& type) {
    // Clears the script and all counters. Failures must therefore be scripted after this call, and
    // a classifier from an earlier entry should be gone by then, or its destroy would be counted
    // here.
    g_fake = FakeClassifier{};
    ClassifierRegistry::Entry entry;
    entry.type = type;
    entry.api.struct_size = sizeof(ClsPluginApiV1);
    entry.api.api_minor = 2;
    entry.api.create = FakeCreate;
    entry.api.destroy = FakeDestroy;
    entry.api.get_last_error = FakeError;
    entry.api.load_model = FakeLoad;
    entry.api.detect = FakeDetect;
    return entry;
}

// Parsing throws when nothing was sent, as an empty string is not JSON, so a missing load cannot
// pass as an empty config.
json SentConfig() {
    return json::parse(g_fake.config);
}

TEST(ClassifierLoadModel, SendsTheOptionsWithModelPathAndNetworkSize) {
    const auto entry = FakeEntry("FAKE");
    Classifier classifier;
    classifier.SetBackend(entry);
    ASSERT_TRUE(
        classifier.LoadModel("/models/meteor.onnx", R"({"threads":2,"model_path":"elsewhere"})"));
    // The caller's model_path is overwritten by the real one, while unknown options pass through.
    // The exact text can be compared because the JSON object writes its keys in sorted order.
    EXPECT_EQ(g_fake.config, R"({"model_path":"/models/meteor.onnx","net_size":128,"threads":2})");
    EXPECT_TRUE(classifier.IsLoaded());

    // Text that is not JSON, JSON that is not an object, and empty text all count as no options;
    // none of them makes the load fail.
    for (const char* invalid : {"not json", "[1,2]", ""}) {
        ASSERT_TRUE(classifier.LoadModel("/models/meteor.onnx", invalid));
        EXPECT_EQ(g_fake.config, R"({"model_path":"/models/meteor.onnx","net_size":128})")
            << invalid;
    }
    EXPECT_EQ(g_fake.creates, 1);  // one context for every load
}

TEST(ClassifierLoadModel, NetworkSizeComesFromAPositiveIntegerOption) {
    struct Case {
        const char* options;
        int32_t net_size;
    };
    // Only an integer that is positive and fits 32 bits is taken. 224.0 is a floating-point number
    // in JSON and 4294967296 is 2^32, so both leave the size at 128.
    const Case cases[] = {
        {R"({"net_size":224})", 224},   {R"({"net_size":0})", 128},
        {R"({"net_size":224.0})", 128}, {R"({"net_size":"224"})", 128},
        {R"({"net_size":-3})", 128},    {R"({"net_size":4294967296})", 128},
    };
    for (const Case& c : cases) {
        const auto entry = FakeEntry("FAKE");
        Classifier classifier;
        classifier.SetBackend(entry);
        ASSERT_TRUE(classifier.LoadModel("m.onnx", c.options));
        EXPECT_EQ(classifier.NetSize(), c.net_size) << c.options;
        // The plug-in still receives the option exactly as given, even where the classifier itself
        // stays at 128.
        EXPECT_EQ(SentConfig()["net_size"], json::parse(c.options)["net_size"]) << c.options;
    }
    // A size once taken is sent with the next model that names none.
    const auto entry = FakeEntry("FAKE");
    Classifier classifier;
    classifier.SetBackend(entry);
    ASSERT_TRUE(classifier.LoadModel("m.onnx", R"({"net_size":224})"));
    ASSERT_TRUE(classifier.LoadModel("m.onnx", "{}"));
    EXPECT_EQ(SentConfig()["net_size"], 224);
    View roi;
    View net;
    // Only the size of the prepared input matters here, so the pixels of the image are left unset.
    // The input follows the size kept from the first load.
    ASSERT_TRUE(classifier.Prepare(View(300, 300, View::Gray8), Rect(0, 0, 10, 10), roi, net));
    EXPECT_EQ(net.width, 224u);
}

TEST(ClassifierLoadModel, NcnnGetsParamAndBinPathsBesideTheModel) {
    struct Case {
        const char* model;
        const char* options;
        json expected;
    };
    // Either file of the pair, or the bare name, yields both paths. An encrypted .param.enc gets
    // neither, and a path named in the options wins over the derived one. The plain .bin row also
    // shows that NCNN loads skip decryption, since no such file exists.
    const Case cases[] = {
        {"/m/meteor.param",
         "{}",
         {{"model_path", "/m/meteor.param"},
          {"net_size", 128},
          {"param_path", "/m/meteor.param"},
          {"bin_path", "/m/meteor.bin"}}},
        {"/m/meteor.bin",
         "{}",
         {{"model_path", "/m/meteor.bin"},
          {"net_size", 128},
          {"param_path", "/m/meteor.param"},
          {"bin_path", "/m/meteor.bin"}}},
        {"/m/meteor",
         "{}",
         {{"model_path", "/m/meteor"},
          {"net_size", 128},
          {"param_path", "/m/meteor.param"},
          {"bin_path", "/m/meteor.bin"}}},
        {"/m/meteor.param.enc",
         R"({"k":1})",
         {{"model_path", "/m/meteor.param.enc"}, {"net_size", 128}, {"k", 1}}},
        {"/m/meteor.param",
         R"({"bin_path":"/w/w.bin"})",
         {{"model_path", "/m/meteor.param"},
          {"net_size", 128},
          {"param_path", "/m/meteor.param"},
          {"bin_path", "/w/w.bin"}}},
    };
    for (const Case& c : cases) {
        const auto entry = FakeEntry("NCNN");
        Classifier classifier;
        classifier.SetBackend(entry);
        ASSERT_TRUE(classifier.LoadModel(c.model, c.options)) << c.model;
        // Compared as parsed JSON, so the order of the keys does not matter.
        EXPECT_EQ(SentConfig(), c.expected) << c.model;
    }
    // NCNN skips models it cannot read at all.
    const auto entry = FakeEntry("NCNN");
    Classifier classifier;
    classifier.SetBackend(entry);
    LogCapture log;
    EXPECT_FALSE(classifier.LoadModel("/m/meteor.onnx", "{}"));
    EXPECT_NE(
        log.Text().find("debug Classifier: backend 'NCNN' does not support model '/m/meteor.onnx'"),
        std::string::npos);
    // The model is refused by its name before a plug-in context is created, so trying unsuitable
    // back-ends costs nothing.
    EXPECT_EQ(g_fake.creates, 0);
}

TEST(ClassifierLoadModel, OnlyAnExactBinWithoutExplicitPathsIsDecrypted) {
    // These paths do not exist: a decryption attempt would fail the load.
    const char* plain[][2] = {{"/m/DATA.BIN", "{}"},
                              {"/m/meteor.bin", R"({"param_path":"p"})"},
                              {"/m/meteor.bin", R"({"bin_path":"b"})"},
                              {"/m/meteor.bin.enc", "{}"}};
    for (const auto& [model, options] : plain) {
        // This type is not one of the names with extension rules, so every path gets past that
        // check and the test sees the decryption decision alone. The rows fail to qualify by an
        // upper-case extension, by explicit paths, or by an extension after .bin.
        const auto entry = FakeEntry("OPENCV_DNN_LIKE");
        Classifier classifier;
        classifier.SetBackend(entry);
        EXPECT_TRUE(classifier.LoadModel(model, options)) << model << " " << options;
        EXPECT_EQ(SentConfig()["model_path"], model);
    }
    const auto entry = FakeEntry("OTHER");
    Classifier classifier;
    classifier.SetBackend(entry);
    LogCapture log;
    EXPECT_FALSE(classifier.LoadModel("/nowhere/meteor.bin", "{}"));
    EXPECT_NE(log.Text().find("error Classifier: decrypt failed: Model binary file does not exist: "
                              "/nowhere/meteor.bin"),
              std::string::npos)
        << log.Text();
    // A failed decryption ends the load before the plug-in sees any config, so it is never given
    // the encrypted file.
    EXPECT_TRUE(g_fake.config.empty());
}

TEST(ClassifierLoadModel, PluginFailuresAreLoggedWithStatusAndText) {
    struct Case {
        int32_t create_status;
        bool create_gives_null;
        int32_t load_status;
        const char* error;
        const char* line;
    };
    // A creation fails on a bad status or on a null context, even if the status is 0. Where the
    // plug-in offers no error text, the log line ends after the status.
    const Case cases[] = {
        {4, false, 0, "no device",
         "error Classifier: create failed for backend 'FAKE' (status=4, error=no device)"},
        {0, true, 0, "", "error Classifier: create failed for backend 'FAKE' (status=0)"},
        {0, false, 4, "bad weights",
         "error Classifier: load_model failed for backend 'FAKE' model 'm.onnx' (status=4, "
         "error=bad weights)"},
    };
    for (const Case& c : cases) {
        const auto entry = FakeEntry("FAKE");
        // These assignments have to follow FakeEntry, which resets the whole script.
        g_fake.create_status = c.create_status;
        g_fake.create_gives_null = c.create_gives_null;
        g_fake.load_status = c.load_status;
        g_fake.error = c.error;
        Classifier classifier;
        classifier.SetBackend(entry);
        LogCapture log;
        EXPECT_FALSE(classifier.LoadModel("m.onnx", "{}"));
        EXPECT_FALSE(classifier.IsLoaded());
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
    // A failed creation handed back a context: it is destroyed.
    const auto entry = FakeEntry("FAKE");
    g_fake.create_status = 4;
    Classifier classifier;
    classifier.SetBackend(entry);
    EXPECT_FALSE(classifier.LoadModel("m.onnx", "{}"));
    // The classifier is still alive here, so this one destroy happened inside the failed load and
    // not in the destructor.
    EXPECT_EQ(g_fake.destroys, 1);

    Classifier without_backend;
    LogCapture log;
    EXPECT_FALSE(without_backend.LoadModel("m.onnx", "{}"));
    EXPECT_NE(log.Text().find("error Classifier: no backend set"), std::string::npos);
}

TEST(ClassifierLoadModel, SetBackendDestroysTheContextOnce) {
    const auto entry = FakeEntry("FAKE");
    {
        Classifier classifier;
        classifier.SetBackend(entry);
        ASSERT_TRUE(classifier.LoadModel("m.onnx", "{}"));
        // Setting a back-end drops the loaded model even if it is the same entry again. The next
        // call finds no context left, and neither does the destructor at the end of the block, so
        // the count stays at 1. A second destroy would hand the plug-in a context it has already
        // released.
        classifier.SetBackend(entry);
        EXPECT_FALSE(classifier.IsLoaded());
        EXPECT_EQ(g_fake.destroys, 1);
        classifier.SetBackend(entry);
        EXPECT_EQ(g_fake.destroys, 1);
    }
    EXPECT_EQ(g_fake.destroys, 1);
}

// ---- The stand-in plug-in of build/test_plugins ----

const ClassifierRegistry::Entry& Brightbox() {
    // The entry is returned by reference and belongs to the shared plug-in set; tests that need
    // another type name make a copy.
    const auto* entry = TestPlugins().classifiers.Get("BRIGHTBOX");
    EXPECT_NE(entry, nullptr) << "cls_brightbox.so not loaded";
    return *entry;
}

// A Gray8 image filled with 10, dark enough for the painted regions of 250 to stand out to the
// plug-in.
View DarkImage(size_t width, size_t height) {
    View image(width, height, View::Gray8);
    SimdFill(image.data, image.stride, width, height, 1, 10);
    return image;
}

// Right and bottom are exclusive, as in the boxes the tests compare with. The image must be Gray8,
// since x is used directly as a byte column.
void Paint(View& image, const Rect& rect, uint8_t value) {
    for (long y = rect.top; y < rect.bottom; ++y)
        for (long x = rect.left; x < rect.right; ++x) image.At<uint8_t>(x, y) = value;
}

class ClassifierWithPlugin : public testing::Test {
  protected:
    void SetUp() override {
        WriteFile(folder / "meteor.onnx", Bytes("TWMODEL plain"));
        classifier.SetBackend(Brightbox());
    }
    // The options travel to the plug-in with the model path, so they also script what it will
    // report for this load.
    bool Load(const json& options) {
        return classifier.LoadModel((folder / "meteor.onnx").string(), options.dump());
    }
    // Declared before the classifier, so it is destroyed after it and the model files stay in
    // place while the classifier still exists.
    TempFolder folder;
    Classifier classifier;
};

TEST_F(ClassifierWithPlugin, BrightRegionComesBackInImagePixels) {
    ASSERT_TRUE(Load(json::object()));
    View image = DarkImage(640, 480);
    Paint(image, Rect(300, 200, 320, 206), 250);
    std::vector<Classifier::Output> outputs;
    View roi;
    View net;
    ASSERT_TRUE(classifier.Detect(image, Rect(300, 200, 320, 206), outputs, roi, net));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].class_id, 0);
    // The plug-in's score is the painted brightness as a fraction of 255.
    EXPECT_FLOAT_EQ(outputs[0].score, 250.0f / 255.0f);
    // The crop starts at (246, 139) and is not scaled, so the plug-in's box of 54..74 by 61..67
    // maps back without rounding.
    EXPECT_EQ(outputs[0].box, Rect(300, 200, 320, 206));
    EXPECT_EQ(roi.width, 128u);
    EXPECT_EQ(net.At<uint8_t>(0, 0), 10);
}

TEST_F(ClassifierWithPlugin, ScaledAndPaddedInputMapsBack) {
    ASSERT_TRUE(Load(json::object()));
    // Smaller than the network: scaled by 1.28 and padded 13 rows at the top.
    View small = DarkImage(100, 80);
    Paint(small, Rect(40, 30, 60, 50), 250);
    // Larger than the network: a 400 crop scaled by 0.32.
    View large = DarkImage(800, 600);
    Paint(large, Rect(200, 280, 600, 300), 250);
    // Each image is paired with the region painted into it, which serves both as the box to crop
    // around and as the expected answer.
    const std::pair<const View*, Rect> cases[] = {{&small, Rect(40, 30, 60, 50)},
                                                  {&large, Rect(200, 280, 600, 300)}};
    for (const auto& [image, box] : cases) {
        std::vector<Classifier::Output> outputs;
        View roi;
        View net;
        ASSERT_TRUE(classifier.Detect(*image, box, outputs, roi, net));
        ASSERT_EQ(outputs.size(), 1u);
        // At scale 0.32 one network pixel covers 1 / 0.32 = 3.125 image pixels, so a border can
        // move by about that much and exact equality is not possible.
        EXPECT_NEAR(outputs[0].box.left, box.left, 4);
        EXPECT_NEAR(outputs[0].box.top, box.top, 4);
        EXPECT_NEAR(outputs[0].box.right, box.right, 4);
        EXPECT_NEAR(outputs[0].box.bottom, box.bottom, 4);
    }
}

TEST_F(ClassifierWithPlugin, ClassesScoresAndCountsAsThePluginReports) {
    View image = DarkImage(640, 480);
    Paint(image, Rect(300, 200, 320, 206), 250);
    const Rect box(300, 200, 320, 206);
    // A recognisable old result. A successful detection must replace it, and a failed or empty one
    // must leave it alone.
    const std::vector<Classifier::Output> sentinel = {{7, 0.5f, Rect(1, 1, 2, 2)}};

    ASSERT_TRUE(Load({{"class_id", 1}, {"score", 0.99}}));
    std::vector<Classifier::Output> outputs = sentinel;
    View roi;
    View net;
    ASSERT_TRUE(classifier.Detect(image, box, outputs, roi, net));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].class_id, 1);
    EXPECT_FLOAT_EQ(outputs[0].score, 0.99f);

    // Scripted boxes are in network pixels. With the crop at (246, 139), left 54.9 is cut to 54
    // and becomes 300, while 61, 74 and 67 become 200, 320 and 206. Rounding to 55 would give 301.
    // Both detections come back, whatever their class or score, as choosing among them is not the
    // classifier's task.
    ASSERT_TRUE(Load({{"detections",
                       {{{"class_id", 0},
                         {"score", 0.6},
                         {"left", 54.9},
                         {"top", 61},
                         {"right", 74},
                         {"bottom", 67}},
                        {{"class_id", 2},
                         {"score", 0.8},
                         {"left", 0},
                         {"top", 0},
                         {"right", 10},
                         {"bottom", 10}}}}}));
    outputs = sentinel;
    ASSERT_TRUE(classifier.Detect(image, box, outputs, roi, net));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].box, Rect(300, 200, 320, 206));  // 54.9 truncated to 54
    EXPECT_EQ(outputs[1].class_id, 2);
    EXPECT_EQ(outputs[1].box, Rect(246, 139, 256, 149));

    ASSERT_TRUE(Load({{"detections", json::array()}}));
    outputs = sentinel;
    // Running without finding anything gives false, just like a failure. The old list is kept, so
    // callers must look at the return value before using outputs.
    EXPECT_FALSE(classifier.Detect(image, box, outputs, roi, net));
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].class_id, 7);

    // No sentinel is assigned again here: the list still holds it from the empty detection, and
    // the failed one must not touch it either.
    ASSERT_TRUE(Load({{"fail_detect", true}}));
    LogCapture log;
    EXPECT_FALSE(classifier.Detect(image, box, outputs, roi, net));
    EXPECT_EQ(outputs[0].class_id, 7);
    EXPECT_NE(log.Text().find("error Classifier: detect failed for backend 'BRIGHTBOX' (status=4, "
                              "error=scripted detect failure)"),
              std::string::npos)
        << log.Text();
}

TEST_F(ClassifierWithPlugin, NothingRunsWithoutALoadedModel) {
    View image = DarkImage(64, 64);
    std::vector<Classifier::Output> outputs;
    View roi;
    View net;
    EXPECT_FALSE(classifier.Detect(image, Rect(0, 0, 5, 5), outputs, roi, net));
    // Without a model the call ends before the crop is made, so the images stay empty too.
    EXPECT_EQ(net.data, nullptr);
    LogCapture log;
    // The failed load created a context, but that does not make the classifier usable: detection
    // must still refuse to run.
    EXPECT_FALSE(Load({{"fail_load", true}}));
    EXPECT_NE(log.Text().find("(status=4, error=scripted load failure)"), std::string::npos);
    EXPECT_FALSE(classifier.Detect(image, Rect(0, 0, 5, 5), outputs, roi, net));
}

TEST_F(ClassifierWithPlugin, EncryptedModelIsDecryptedIntoAPrivateFile) {
    // The key is shared by the whole process, so the test clears it again at the end to keep later
    // tests from finding one.
    SetModelKey(kTestKey);
    const auto first = (folder / "meteor.bin").string();
    const auto second = (folder / "data.bin").string();
    // The text is compressed first and encrypted second, so loading has to decrypt before it
    // decompresses.
    WriteFile(first, EncryptModel(ZstdFrame(Bytes("TWMODEL first"))));
    WriteFile(second, EncryptModel(ZstdFrame(Bytes("TWMODEL second"))));
    // The plug-in writes the config it receives to this file. That is how the test learns the
    // temporary path, which the classifier chooses itself.
    const auto record = (folder / "config.json").string();
    // Reads the record anew on each call, so after a second load it gives the newer path.
    const auto sent_model_path = [&] {
        return std::filesystem::path(
            json::parse(ReadText(record))["model_path"].get<std::string>());
    };
    LogCapture log;
    std::filesystem::path replacement;
    {
        // A separate classifier in its own block is used, because its destruction has to be seen
        // while the test is still running.
        Classifier owner;
        owner.SetBackend(Brightbox());
        ASSERT_TRUE(owner.LoadModel(
            first, json{{"expect_magic", "TWMODEL first"}, {"record_path", record}}.dump()));
        // The file gets a folder of its own directly under the system's temporary directory. Its
        // .onnx extension replaces .bin, so the plug-in is given a name that fits the decrypted
        // content.
        const std::filesystem::path plain = sent_model_path();
        EXPECT_EQ(plain.filename().string().rfind("tw_cls_model_", 0), 0u);
        EXPECT_EQ(plain.extension(), ".onnx");
        EXPECT_EQ(plain.parent_path().parent_path(), std::filesystem::temp_directory_path());
        struct stat info {};
        // lstat does not follow symbolic links, so the modes belong to the file and folder
        // themselves. 0600 and 0700 leave the decrypted model readable by its owner only.
        ASSERT_EQ(lstat(plain.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(lstat(plain.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(ReadText(plain), "TWMODEL first");

        // The next decrypted model replaces the file.
        ASSERT_TRUE(owner.LoadModel(
            second, json{{"expect_magic", "TWMODEL second"}, {"record_path", record}}.dump()));
        replacement = sent_model_path();
        EXPECT_NE(replacement, plain);
        EXPECT_FALSE(std::filesystem::exists(plain));
        EXPECT_TRUE(std::filesystem::exists(replacement));
    }
    // Nothing is left once the classifier is gone, and the key never shows.
    EXPECT_FALSE(std::filesystem::exists(replacement));
    // Removing only the file would leave one empty folder behind for each model.
    EXPECT_FALSE(std::filesystem::exists(replacement.parent_path()));
    // The capture started before the first load, so the search covers loading, replacing and
    // cleaning up.
    EXPECT_EQ(log.Text().find(kTestKeyHex), std::string::npos);
    SetModelKey(std::nullopt);
}

TEST_F(ClassifierWithPlugin, CandidatesAreTriedInOrderUntilOneLoads) {
    // The data folder holds an encrypted model (no key: it fails), a model of
    // the wrong kind and a good one; the executable's folder one more.
    TempFolder executable;
    std::filesystem::create_directory(executable / "models");
    WriteFile(folder / "meteor.bin", EncryptModel(ZstdFrame(Bytes("TWMODEL sealed"))));
    WriteFile(folder / "meteor.param", Bytes("not a model"));
    WriteFile(executable / "models/meteor.onnx", Bytes("TWMODEL fallback"));
    const auto candidates = tw::ClassifierModelCandidates(folder.Path(), executable.Path());
    // Files in the data folder come before those beside the executable, and within the data folder
    // the order is .param, .bin, .onnx. The first that loads wins, so this order is also the
    // preference.
    const std::vector<std::string> expected = {
        (folder / "meteor.param").string(), (folder / "meteor.bin").string(),
        (folder / "meteor.onnx").string(), (executable / "models/meteor.onnx").string()};
    ASSERT_EQ(candidates, expected);

    // Without a key the .bin candidate must fail cleanly and let the search go on.
    SetModelKey(std::nullopt);
    ClassifierRegistry registry;
    registry.Register("BRIGHTBOX", Brightbox());
    Classifier chooser;  // refers to the registry's entries: goes first
    LogCapture log;
    std::string chosen_model;
    std::string chosen_type;
    for (const auto& candidate : candidates) {
        // The plug-in's type accepts every extension, so each candidate really gets a load
        // attempt. The .param file fails on its content, the .bin at decryption, and the .onnx in
        // the data folder loads, so the one beside the executable is never tried.
        if (chooser.LoadAny(registry, candidate, R"({"expect_magic":"TWMODEL"})", &chosen_type)) {
            chosen_model = candidate;
            break;
        }
    }
    EXPECT_EQ(chosen_model, (folder / "meteor.onnx").string());
    EXPECT_EQ(chosen_type, "BRIGHTBOX");
    EXPECT_NE(
        log.Text().find("error Classifier: decrypt failed: Model key is not set (TW_MODEL_KEY)"),
        std::string::npos);
    EXPECT_NE(log.Text().find("debug Classifier: backend BRIGHTBOX rejected model " +
                              (folder / "meteor.param").string()),
              std::string::npos);
}

TEST_F(ClassifierWithPlugin, LoadAnyPassesOverTypesThatCannotReadTheModel) {
    // Types are visited in name order: NCNN first, which cannot read .onnx.
    ClassifierRegistry registry;
    // Both entries are copies of one plug-in under different names. As their code is the same,
    // only the type name can make the difference between skipped and loaded.
    auto ncnn = Brightbox();
    ncnn.type = "NCNN";
    auto plain = Brightbox();
    plain.type = "PLAIN";
    registry.Register("NCNN", ncnn);
    registry.Register("PLAIN", plain);
    Classifier chooser;  // refers to the registry's entries: goes first
    const auto model = (folder / "meteor.onnx").string();
    LogCapture log;
    // The old text must be overwritten on success and cleared on failure, so a caller can never
    // read the type of an earlier attempt.
    std::string chosen = "stale";
    ASSERT_TRUE(chooser.LoadAny(registry, model, "{}", &chosen));
    EXPECT_EQ(chosen, "PLAIN");
    EXPECT_EQ(chooser.BackendType(), "PLAIN");
    EXPECT_NE(log.Text().find("debug Classifier: backend NCNN skipped for model " + model),
              std::string::npos);

    // The same classifier had a model loaded just before. NCNN is passed over by name again and
    // PLAIN refuses the load, so nothing is chosen.
    EXPECT_FALSE(chooser.LoadAny(registry, model, R"({"fail_load":true})", &chosen));
    EXPECT_EQ(chosen, "");
    EXPECT_NE(log.Text().find("debug Classifier: backend PLAIN rejected model " + model),
              std::string::npos);
}

TEST(ClassifierModelCandidates, ListsExistingRegularFilesOnce) {
    TempFolder folder;
    WriteFile(folder / "meteor.param", Bytes("p"));
    WriteFile(folder / "meteor.bin.enc", Bytes("e"));
    std::filesystem::create_directory(folder / "meteor.onnx");  // a folder is no model
    // A link to a regular file counts as a model and keeps its own path. It is listed beside its
    // target, so the list drops repeated paths, not repeated contents.
    std::filesystem::create_symlink(folder / "meteor.param", folder / "data.bin");
    const std::vector<std::string> expected = {(folder / "meteor.bin.enc").string(),
                                               (folder / "meteor.param").string(),
                                               (folder / "data.bin").string()};
    EXPECT_EQ(tw::ClassifierModelCandidates(folder.Path(), ""), expected);
    // The data folder is the executable's models folder: each file once.
    std::filesystem::create_directory(folder / "models");
    WriteFile(folder / "models/meteor.bin", Bytes("b"));
    // Both searches lead to the same models folder here; without the check for repeats a model
    // that fails would be tried twice.
    EXPECT_EQ(tw::ClassifierModelCandidates(folder / "models", folder.Path()),
              std::vector<std::string>{(folder / "models/meteor.bin").string()});
    // Folders that do not exist, and empty paths below, give an empty list rather than an error,
    // so the caller only has to handle having no candidates.
    EXPECT_TRUE(tw::ClassifierModelCandidates(folder / "missing", folder / "missing").empty());
    EXPECT_TRUE(tw::ClassifierModelCandidates("", "").empty());
}

}  // namespace
