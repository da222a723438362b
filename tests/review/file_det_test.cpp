// Detection over video files: the folder walk, the choice of the scanning
// plug-in, the output roots and a run over a scripted scanning table.
#include "ui/review/file_det.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_only_camera.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using tw::test::LogCapture;
using tw::test::TempFolder;
using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// Creates the parent folders as needed and a file of one byte. The walk goes by names, so the
// content need not be a real video.
void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::vector<std::string> Names(const std::vector<std::string>& paths, const fs::path& base) {
    std::vector<std::string> names;
    // lexically_relative works on the text alone and never looks at the disk, so a symbolic link
    // keeps its own name here and is not replaced by its target.
    for (const auto& path : paths)
        names.push_back(fs::path(path).lexically_relative(base).string());
    return names;
}

TEST(FileDetWalk, TakesAviThenMp4ThenWmvAndIgnoresOtherCase) {
    TempFolder folder;
    // The result is compared unsorted, so the order is part of the check: .avi, .mp4, .wmv. d.AVI
    // is left out because the extension is compared byte for byte.
    for (const char* name : {"b.mp4", "a.avi", "c.wmv", "d.AVI", "notes.txt"}) Touch(folder / name);
    EXPECT_EQ(Names(CollectVideoFiles(folder.PathString(), {}), folder.Path()),
              (std::vector<std::string>{"a.avi", "b.mp4", "c.wmv"}));
}

TEST(FileDetWalk, NamesTheFilesItDoesNotScan) {
    TempFolder folder;
    for (const char* name : {"a.avi", "smoke_copy.MP4", "sub/notes.txt", "sub/b.wmv", "tw/e.json"})
        Touch(folder / name);
    std::vector<std::string> not_scanned;
    const auto files = CollectVideoFiles(folder.PathString(), {folder.File("tw")}, &not_scanned);
    EXPECT_EQ(Names(files, folder.Path()), (std::vector<std::string>{"a.avi", "sub/b.wmv"}));
    std::vector<std::string> left = Names(not_scanned, folder.Path());
    // The order in which a folder yields its entries is not specified, so the names are sorted
    // before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"smoke_copy.MP4", "sub/notes.txt"}))
        << "the output root is not entered, so its files are not named";
}

TEST(FileDetWalk, ChosenFilesAreTakenByTheSameExtensionsAsAFolder) {
    struct Case {
        const char* path;
        bool scanned;
    };
    // Only the last extension counts, so a.mp4.txt is out, and a file named just mp4 has no
    // extension at all.
    const Case cases[] = {{"/v/a.avi", true},  {"/v/a.mp4", true},     {"/v/a.wmv", true},
                          {"/v/a.MP4", false}, {"/v/a.Avi", false},    {"/v/a.mkv", false},
                          {"/v/mp4", false},   {"/v/a.mp4.txt", false}};
    for (const Case& c : cases) EXPECT_EQ(HasScannedExtension(c.path), c.scanned) << c.path;
    EXPECT_EQ(FileDetDialogExtensions(), "avi,mp4,wmv") << "the Add Files dialog's filter";
}

TEST(FileDetWalk, EntersSubFoldersButNotOutputRootsOrFolderLinks) {
    TempFolder folder;
    TempFolder elsewhere;
    Touch(folder / "night1/x.avi");
    Touch(folder / "tw/20240812/event_1.mp4");
    Touch(folder / "custom/event_2.mp4");
    Touch(elsewhere / "far.avi");
    // Three links for three rules: a link to a folder is not entered, so far.avi is not found
    // through it; a link to a file is taken like a file; and a link back to the top folder would
    // send a walk that followed it round in circles.
    fs::create_directory_symlink(elsewhere.Path(), folder / "linked");
    fs::create_symlink(elsewhere / "far.avi", folder / "file_link.avi");
    fs::create_directory_symlink(folder.Path(), folder / "night1/loop");

    // The second root ends in a slash. It has to match the folder "custom" all the same, or
    // event_2.mp4 would be scanned again as an input.
    const auto files = CollectVideoFiles(folder.PathString(),
                                         {(folder / "tw").string(), (folder / "custom/").string()});
    std::vector<std::string> names = Names(files, folder.Path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file_link.avi", "night1/x.avi"}));
}

TEST(FileDetWalk, SkipsAFolderItCannotReadAndSaysSo) {
    // Root may read a folder whatever its permission bits say, so the closed folder below would be
    // walked and the test would fail.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempFolder folder;
    Touch(folder / "open/a.avi");
    Touch(folder / "closed/b.avi");
    fs::permissions(folder / "closed", fs::perms::none);
    LogCapture log;
    const auto files = CollectVideoFiles(folder.PathString(), {});
    // The permissions are given back before anything is checked, so that the temporary folder can
    // be removed even when an expectation fails.
    fs::permissions(folder / "closed", fs::perms::owner_all);
    EXPECT_EQ(Names(files, folder.Path()), std::vector<std::string>{"open/a.avi"});
    EXPECT_TRUE(log.Contains("FileDet: skipping folder")) << log.Text();
}

// Registry entries that claim (or lack) file scanning; never called.
CameraRegistry::Entry Entry(const std::string& type, bool scans) {
    CameraRegistry::Entry entry;
    entry.type = type;
    // The size tells the host how much of the table the plug-in provides. It covers the whole
    // structure here, scan_file included, so a missing function is the only reason for not
    // scanning.
    entry.api.struct_size = sizeof(CamPluginApiV1);
    if (scans)
        entry.api.scan_file = [](CamPluginCtx*, const char*, CamFrameCallback, void*,
                                 CamProgressCallback, void*, volatile int32_t*, double*, int64_t*,
                                 int64_t*) -> int32_t { return 0; };
    return entry;
}

TEST(FileDetPlugin, PrefersTheCamerasTypeThenTheKnownScannersThenTheFirstByName) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> registered;
        std::string type;
        const char* chosen;  // null: none
    };
    // The camera's own type wins if it can scan, even over OPENCV. Otherwise the order is OPENCV,
    // LIBAV, GSTREAMER, and after them the first scanner by name: with B, A and C registered, A
    // cannot scan, so it is B. V4L2 is passed over even when its entry has a scan function.
    const Case cases[] = {
        {"the camera's own type", {{"OPENCV", true}, {"MINE", true}}, "MINE", "MINE"},
        {"a capture device falls back", {{"V4L2", true}, {"LIBAV", true}}, "V4L2", "LIBAV"},
        {"a type without scanning falls back",
         {{"NOSCAN", false}, {"GSTREAMER", true}},
         "NOSCAN",
         "GSTREAMER"},
        {"OPENCV before LIBAV", {{"LIBAV", true}, {"OPENCV", true}}, "", "OPENCV"},
        {"LIBAV before GSTREAMER", {{"GSTREAMER", true}, {"LIBAV", true}}, "", "LIBAV"},
        {"then the first scanner by name", {{"B", true}, {"A", false}, {"C", true}}, "", "B"},
        {"an unknown type falls back", {{"DOT", true}}, "GONE", "DOT"},
        {"V4L2 never scans", {{"V4L2", true}}, "", nullptr},
        {"nothing registered", {}, "LIBAV", nullptr},
    };
    for (const Case& c : cases) {
        CameraRegistry registry;
        for (const auto& [type, scans] : c.registered) registry.Register(type, Entry(type, scans));
        // The entry is only looked at while the registry of this case is alive; a new registry is
        // built for each case, so no registration carries over.
        const CameraRegistry::Entry* chosen = ChooseFileScanPlugin(registry, c.type);
        if (c.chosen == nullptr) {
            EXPECT_EQ(chosen, nullptr) << c.name;
        } else {
            ASSERT_NE(chosen, nullptr) << c.name;
            EXPECT_EQ(chosen->type, c.chosen) << c.name;
        }
    }
}

TEST(FileDetOutput, CustomFolderWinsWhenItExistsElseTheInputsTwFolder) {
    TempFolder folder;
    fs::create_directories(folder / "out");
    fs::create_directories(folder / "out2");
    // The path goes through "out", which must exist for the system to resolve the "..", and the
    // result has to come back in its normal form, without that detour.
    const std::string existing = (folder / "out/../out2").string();
    EXPECT_EQ(FileDetCustomOutput(true, existing), (folder / "out2").string());
    EXPECT_EQ(FileDetCustomOutput(true, (folder / "missing").string()), "");
    EXPECT_EQ(FileDetCustomOutput(false, existing), "");
    EXPECT_EQ(FileDetCustomOutput(true, ""), "");

    struct Case {
        const char* name;
        std::string custom, input, file, root;
    };
    // A custom folder comes first. Without one, a folder as input collects everything in its own
    // tw, so night/a.avi goes to /videos/tw, and without either the events go to a tw beside the
    // file, /videos/night/tw.
    const Case cases[] = {
        {"custom folder", "/data/out2", "/videos", "/videos/a.avi", "/data/out2"},
        {"a folder as input", "", "/videos", "/videos/night/a.avi", "/videos/tw"},
        {"a list of files", "", "", "/videos/night/a.avi", "/videos/night/tw"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileDetOutputRoot(c.custom, c.input, c.file), c.root) << c.name;
}

TEST(FileDetMask, PublishesOnlyGreyMasksWhoseRowsFit) {
    static const unsigned char pixels[16] = {};
    struct Case {
        const char* name;
        std::size_t width, height;
        std::ptrdiff_t stride;
        bool gray;
        const void* data;
        bool ok;
    };
    // The stride must be at least the width, 8 for 4 being padding and 3 for 4 too short. Three
    // rows of PTRDIFF_MAX bytes overflow the size and are refused, while a single such row still
    // fits. The pixel array holds just 16 bytes, so the answer must come from the numbers without
    // reading the pixels.
    const Case cases[] = {
        {"grey 4 × 4", 4, 4, 4, true, pixels, true},
        {"padded rows", 4, 2, 8, true, pixels, true},
        {"not grey", 4, 4, 4, false, pixels, false},
        {"no pixels", 4, 4, 4, true, nullptr, false},
        {"stride below width", 4, 4, 3, true, pixels, false},
        {"no rows", 4, 0, 4, true, pixels, false},
        {"rows past the address space", 4, 3, PTRDIFF_MAX, true, pixels, false},
        {"one huge row fits alone", 4, 1, PTRDIFF_MAX, true, pixels, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPublishableMask(c.width, c.height, c.stride, c.gray, c.data), c.ok) << c.name;
}

// A scanning table whose scans the test scripts: each records its file,
// reports the given fractions and runs a hook.
struct ScanScript {
    std::vector<std::string> scanned;
    std::vector<float> reports = {0.5f};
    std::vector<float> seen_progress;
    std::function<void(std::size_t scan)> during_scan;
    std::atomic<float>* progress = nullptr;
    // Scans wait until the host asks them to stop (5 s at most), as a long
    // file would.
    bool until_cancelled = false;
    // Atomic because a background run counts in its own thread while the test waits on the number.
    // The vectors above have no such protection and may be read only once the run has ended.
    std::atomic<int> started{0};
    std::atomic<int> stopped_by_host{0};
};
// Global because the plug-in table takes plain function pointers, and a lambda that becomes one
// cannot capture anything. Only one RunUnderTest may therefore be in use at a time.
ScanScript g_script;

// Resets field by field, as the atomics make the structure impossible to assign. The progress
// pointer is left as it is; RunUnderTest sets it right after this call.
void ResetScript() {
    g_script.scanned.clear();
    g_script.reports = {0.5f};
    g_script.seen_progress.clear();
    g_script.during_scan = nullptr;
    g_script.until_cancelled = false;
    g_script.started = 0;
    g_script.stopped_by_host = 0;
}

CameraRegistry::Entry ScriptedScanner(const std::string& type) {
    return tw::test::ScanOnlyCamera(
        type,
        [](CamPluginCtx*, const char* path, CamFrameCallback, void*, CamProgressCallback progress,
           void* progress_user, volatile int32_t* cancel, double* fps, int64_t* count,
           int64_t* start) -> int32_t {
            *fps = 25.0;
            *count = 0;
            *start = 0;
            // Recorded before anything else, so the size of the list is the number of the current
            // scan counted from 1, and that is what during_scan receives below.
            g_script.scanned.push_back(path);
            ++g_script.started;
            if (g_script.until_cancelled) {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                // The host writes the flag atomically; plug-ins read it so too.
                const auto requested = [cancel] {
                    return __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
                };
                while (!requested() && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Counted only when the flag is really set. A scan that ran into the five seconds
                // leaves this number below started, which is how the tests tell the two endings
                // apart.
                if (requested()) ++g_script.stopped_by_host;
                return PLUGIN_STATUS_CANCELLED;
            }
            for (float fraction : g_script.reports) {
                progress(progress_user, fraction);
                // Read straight after the callback has returned, so it is the overall progress the
                // host worked out from this fraction, and not the fraction itself.
                g_script.seen_progress.push_back(g_script.progress->load());
            }
            // Runs last, when the file's reports are done. A hook may throw, and the exception
            // then leaves the scan and passes into the run.
            if (g_script.during_scan) g_script.during_scan(g_script.scanned.size());
            return 0;
        });
}

// A run's services over objects of the test's own.
struct RunUnderTest {
    RunUnderTest() {
        ResetScript();
        // Points into this object, as the services do, so the object must outlive the run, a
        // background one included. Its mutex and atomics keep it from being copied, so these
        // pointers and the captured this stay right.
        g_script.progress = &progress;
        cameras.Register("SCRIPTED_SCAN", ScriptedScanner("SCRIPTED_SCAN"));
        services.cameras = &cameras;
        services.queue = &queue;
        services.storage_mutex = &storage_mutex;
        services.storage = &storage;
        services.masks = &masks;
        services.progress = &progress;
        services.cancel = &cancel;
        request.cam_cfg.type = "SCRIPTED_SCAN";
        request.on_found = [this](std::int32_t index, MeteorPtr meteor) {
            found.emplace_back(index, std::move(meteor));
        };
    }
    std::vector<std::string> Files(std::initializer_list<const char*> names) {
        std::vector<std::string> paths;
        for (const char* name : names) {
            Touch(folder / name);
            paths.push_back(folder.File(name));
        }
        return paths;
    }
    void Run() { RunFileDetection(request, services); }

    TempFolder folder;
    CameraRegistry cameras;
    MeteorQueue queue{20};
    std::mutex storage_mutex;
    std::unordered_map<int, CamStorageCfg> storage;
    CameraMaskSnapshotStore masks;
    std::atomic<float> progress{1.0f};
    std::atomic<bool> cancel{false};
    FileDetServices services;
    FileDetRequest request;
    std::vector<std::pair<std::int32_t, MeteorPtr>> found;
};

TEST(FileDetRun, ScansEachFileAsItsOwnCameraAndPublishesWhereItsEventsGo) {
    RunUnderTest run;
    run.request.files = run.Files({"a.avi", "night/b.mp4"});
    // The list becomes a.avi, missing.avi, night/b.mp4, with indices 0, 1 and 2. Storage keys are
    // -1 minus the index, so the two files that exist get -1 and -3, and -2 stays unused. Negative
    // keys cannot meet those of cameras numbered from 0.
    run.request.files.insert(run.request.files.begin() + 1, run.folder.File("missing.avi"));
    run.request.cam_cfg.name = "";
    run.Run();

    EXPECT_EQ(g_script.scanned,
              (std::vector<std::string>{run.folder.File("a.avi"), run.folder.File("night/b.mp4")}));
    ASSERT_EQ(run.storage.size(), 2u)
        << "a missing file is skipped, and the others keep their index";
    EXPECT_EQ(run.storage.at(-1).outputRoot, run.folder.File("tw"));
    EXPECT_EQ(run.storage.at(-1).name, "filedet");
    EXPECT_EQ(run.storage.at(-1).configPath, "");
    EXPECT_EQ(run.storage.at(-3).outputRoot, run.folder.File("night/tw"));
    EXPECT_FLOAT_EQ(run.progress.load(), 1.0f);
}

TEST(FileDetRun, AFolderRunPutsEveryEventBelowTheFolder) {
    RunUnderTest run;
    run.request.files = run.Files({"a.avi", "night/b.mp4"});
    // With the input folder set, night/b.mp4 no longer gets a tw folder of its own, unlike in the
    // test before. Both entries still exist separately, under -1 and -2.
    run.request.input_folder = run.folder.PathString();
    run.request.cam_cfg.name = "Roof";
    run.Run();
    EXPECT_EQ(run.storage.at(-1).outputRoot, run.folder.File("tw"));
    EXPECT_EQ(run.storage.at(-2).outputRoot, run.folder.File("tw"));
    EXPECT_EQ(run.storage.at(-2).name, "Roof");
}

TEST(FileDetRun, ProgressMovesThroughEachFilesShareAndClampsReports) {
    RunUnderTest run;
    run.request.files = run.Files({"a.avi", "b.avi", "c.avi"});
    // Each report is clamped to 0..1, added to the file's index and divided by the 3 files. For
    // the second file, 0.5 gives 1.5 / 3 = 0.5, 1.7 counts as 1 and gives 2 / 3, and -2.0 counts
    // as 0 and gives 1 / 3. That makes 3 × 3 = 9 values.
    g_script.reports = {0.5f, 1.7f, -2.0f};
    run.Run();
    const std::vector<float> seen = g_script.seen_progress;
    ASSERT_EQ(seen.size(), 9u);
    const float third = 1.0f / 3.0f;
    const float expected[] = {0.5f * third, third,     0.0f,  // the first file
                              1.5f * third, 2 * third, third, 2.5f * third, 1.0f, 2 * third};
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-6) << i;
    EXPECT_FLOAT_EQ(run.progress.load(), 1.0f);
}

TEST(FileDetRun, CancelDuringTheSecondFileEndsAfterItsScan) {
    RunUnderTest run;
    run.request.files = run.Files({"a.avi", "b.avi", "c.avi"});
    g_script.during_scan = [&run](std::size_t scan) {
        // Scan 2 is b.avi, index 1. The script itself does not look at the flag here and returns
        // normally, so it is the run that has to check it before it goes on to c.avi.
        if (scan == 2) run.cancel.store(true);
    };
    std::vector<std::int32_t> reached;
    run.request.on_reached = [&reached](std::int32_t index) { reached.push_back(index); };
    run.Run();
    EXPECT_EQ(g_script.scanned.size(), 2u);
    EXPECT_EQ(reached, (std::vector<std::int32_t>{0, 1})) << "the run tells the files it came to";
    EXPECT_EQ(run.storage.count(-3), 0u) << "the third file is not touched";
    EXPECT_FLOAT_EQ(run.progress.load(), 1.0f);
}

TEST(FileDetRun, ShutdownsCancelAndWaitEndsABackgroundRunPromptly) {
    for (const bool scan_begun : {true, false}) {
        RunUnderTest run;
        run.request.files = run.Files({"a.avi", "b.avi", "c.avi"});
        g_script.until_cancelled = true;
        // Declared after run, so it is destroyed first and cannot outlast the services it works
        // with.
        FileDetTask task;
        task.Start(run.request, run.services);
        EXPECT_TRUE(task.Running());
        // Also before the run has begun, when it still clears the request.
        while (scan_begun && g_script.started.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        task.CancelAndWait();
        EXPECT_FALSE(task.Running());
        // In the second pass both 0 and 1 are right, depending on which thread is faster. The next
        // check holds for either: each scan that began has seen the flag.
        EXPECT_LE(g_script.started.load(), 1) << "no later file is begun";
        EXPECT_EQ(g_script.stopped_by_host.load(), g_script.started.load())
            << "a begun scan ended on the request, not on its own";
        if (scan_begun) {
            EXPECT_EQ(g_script.started.load(), 1);
        }
        EXPECT_FLOAT_EQ(run.progress.load(), 1.0f);
    }
}

TEST(FileDetRun, EndsAtFullProgressWhenNothingCanBeScanned) {
    struct Case {
        const char* name;
        bool files;
        bool scanner;
        bool throwing;
    };
    const Case cases[] = {
        {"an empty list", false, true, false},
        {"no scanning plug-in", true, false, false},
        {"a scan that throws", true, true, true},
    };
    for (const Case& c : cases) {
        RunUnderTest run;
        LogCapture log;
        if (c.files) run.request.files = run.Files({"a.avi", "b.avi"});
        // Removes the scripted scanner that the constructor registered, so that no file of the
        // list finds a plug-in.
        if (!c.scanner) run.cameras.entries.clear();
        if (c.throwing)
            g_script.during_scan = [](std::size_t) { throw std::runtime_error("no room"); };
        // The exception must reach the caller, and the progress must still end at 1, so that
        // whoever watches it does not wait for ever.
        if (c.throwing)
            EXPECT_THROW(run.Run(), std::runtime_error) << c.name;
        else
            run.Run();
        EXPECT_FLOAT_EQ(run.progress.load(), 1.0f) << c.name;
        if (!c.scanner) {
            // The message comes once for each of the two files: the run goes on to the next file
            // after the first has found no scanner.
            EXPECT_EQ(log.Count("No camera plugin with file scanning support; cannot scan file"),
                      2u)
                << c.name;
        }
    }
}

}  // namespace
