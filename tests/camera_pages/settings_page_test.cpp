// The settings page's rules without a window: the classifier switch and its
// remembered confidence, the memory-monitor limits, the layout item, the
// back-end whose options are shown, saving with and without a database (a
// saved station reaching the running cameras), the station fields kept within
// what every reader of the station takes, the note beside a classifier
// that is not active, and drawing the system form again and again.
#include "app/settings/settings_page.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "app/startup_selection.h"
#include "camera/camera_value_ranges.h"
#include "storage/database.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/idle_camera.h"
#include "tests/support/language_scope.h"
#include "tests/support/temp_folder.h"
#include "ui/common/translations.h"

namespace {

// One number holds both the switch and the threshold: a negative `detConf` means off. The last
// good value therefore has to be kept elsewhere, in the form and in the global `yolo_conf_cache`,
// or ticking the box again would have nothing to restore.
TEST(SettingsForm, ClassifierSwitchRemembersTheLastConfidence) {
    SystemFormState form;
    Config config;
    config.detConf = 0.7f;
    EXPECT_TRUE(SyncClassifierConfidence(form, config));
    EXPECT_FLOAT_EQ(yolo_conf_cache, 0.7f);

    // Switching off writes -1 into the config, but the cached 0.7 must survive this call and the
    // sync after it.
    SetClassifierEnabled(form, config, false);
    EXPECT_FLOAT_EQ(config.detConf, -1.0f);
    EXPECT_FALSE(SyncClassifierConfidence(form, config));
    EXPECT_FLOAT_EQ(yolo_conf_cache, 0.7f) << "re-classification keeps the last threshold";

    SetClassifierEnabled(form, config, true);
    EXPECT_FLOAT_EQ(config.detConf, 0.7f);

    // A negative value typed with the box checked: stored, the box unchecked
    // from the next frame, and checking restores the last good value.
    config.detConf = -0.2f;
    // The edit is negative, so it may not replace the remembered 0.7. The sync then reports the
    // box as off but leaves the typed -0.2 in the config.
    NoteConfidenceEdit(form, config.detConf);
    EXPECT_FALSE(SyncClassifierConfidence(form, config));
    EXPECT_FLOAT_EQ(config.detConf, -0.2f);
    SetClassifierEnabled(form, config, true);
    EXPECT_FLOAT_EQ(config.detConf, 0.7f);
    // A valid edit is remembered at once in both places, without waiting for the next sync.
    NoteConfidenceEdit(form, 0.4f);
    EXPECT_FLOAT_EQ(form.last_det_conf, 0.4f);
    EXPECT_FLOAT_EQ(yolo_conf_cache, 0.4f);
}

// All the values start below their lower limits, and each is raised to its own: 100 ms for the
// interval, 1 for most of the others, and 0 for swap and the log cooldown, where zero is allowed.
TEST(SettingsForm, MemoryMonitorLimits) {
    Config config;
    config.memmon_interval_ms = 50;
    config.memmon_rss_warn_mb = 0;
    config.memmon_rss_critical_mb = -5;
    config.memmon_swap_warn_mb = -1;
    config.memmon_growth_warn_mb = 0;
    config.memmon_growth_window_sec = 0;
    config.memmon_log_cooldown_sec = -3;
    ClampMemoryMonitorSettings(config);
    EXPECT_EQ(config.memmon_interval_ms, 100);
    EXPECT_EQ(config.memmon_rss_warn_mb, 1);
    EXPECT_EQ(config.memmon_rss_critical_mb, 1);
    EXPECT_EQ(config.memmon_swap_warn_mb, 0);
    EXPECT_EQ(config.memmon_growth_warn_mb, 1);
    EXPECT_EQ(config.memmon_growth_window_sec, 1);
    EXPECT_EQ(config.memmon_log_cooldown_sec, 0);
    // Both numbers are allowed by themselves but in the wrong order. The critical limit is raised
    // to the warning limit, 1000 to 1500, and the warning limit stays as typed.
    config.memmon_rss_warn_mb = 1500;
    config.memmon_rss_critical_mb = 1000;
    ClampMemoryMonitorSettings(config);
    EXPECT_EQ(config.memmon_rss_critical_mb, 1500);
}

TEST(SettingsForm, LayoutItems) {
    EXPECT_EQ(StorageLayoutIndex("flat"), 0);
    EXPECT_EQ(StorageLayoutIndex("yyyymmdd"), 1);
    EXPECT_EQ(StorageLayoutIndex("yyyymmdd_tree"), 2);
    // An unknown layout is shown as the middle item, the same as "yyyymmdd". This gives only the
    // index; the text in the config is not touched by it.
    EXPECT_EQ(StorageLayoutIndex("custom"), 1);
}

// Registers an entry that has only a type, which is all the lookups below need. As a template it
// serves the classifier, reader and solver registries alike, each with its own Entry.
template <typename Registry>
void Add(Registry& registry, const std::string& type) {
    typename Registry::Entry entry;
    entry.type = type;
    registry.Register(type, entry);
}

// An empty type means that nothing was chosen, and the kinds differ there: a classifier shows no
// options, while readers and solvers show a default one. A type that was chosen but is not
// registered gives null in the rows for classifiers and readers, so the options of another
// back-end are not shown in its place.
TEST(SettingsForm, ShownBackendEntries) {
    ClassifierRegistry classifiers;
    Add(classifiers, "NCNN");
    EXPECT_EQ(ShownClassifierEntry(classifiers, ""), nullptr);
    EXPECT_EQ(ShownClassifierEntry(classifiers, "NCNN")->type, "NCNN");
    EXPECT_EQ(ShownClassifierEntry(classifiers, "GONE"), nullptr);

    VideoReaderRegistry readers;
    EXPECT_EQ(ShownVideoReaderEntry(readers, ""), nullptr);
    Add(readers, "AAA");
    // The entries are added in steps to show the order of preference: any reader will do if it is
    // the only one, OPENCV goes before it, and LIBAV before both, though it was registered last.
    EXPECT_EQ(ShownVideoReaderEntry(readers, "")->type, "AAA");
    Add(readers, "OPENCV");
    EXPECT_EQ(ShownVideoReaderEntry(readers, "")->type, "OPENCV");
    Add(readers, "LIBAV");
    EXPECT_EQ(ShownVideoReaderEntry(readers, "")->type, "LIBAV");
    EXPECT_EQ(ShownVideoReaderEntry(readers, "MISSING"), nullptr);

    DidUvuSolverRegistry solvers;
    Add(solvers, "AAA");
    EXPECT_EQ(ShownSolverEntry(solvers, "")->type, "AAA");
    // DEFAULT wins over AAA although AAA was registered first and also comes first in the
    // alphabet.
    Add(solvers, "DEFAULT");
    EXPECT_EQ(ShownSolverEntry(solvers, "")->type, "DEFAULT");
}

TEST(SettingsForm, SaveWithoutDatabaseSaysNothingWasSaved) {
    // The database, its error text and the config are globals shared by the tests in this program,
    // so the test first sets the ones it depends on.
    db.reset();
    db_last_error.clear();
    EXPECT_FALSE(SaveSettings());
    // rfind with position 0 can only match at the very start, so a result of 0 means that the
    // message has this prefix.
    EXPECT_EQ(db_last_error.rfind("UpdateCfg/Station: ", 0), 0u) << db_last_error;
    EXPECT_NE(db_last_error.find("not saved"), std::string::npos);
}

TEST(SettingsForm, SaveWritesBothRowsNormalisedAndClearsTheError) {
    tw::test::TempFolder folder;
    db = std::make_shared<DataBase>(folder.File("tw.db"));
    db_last_error = "old failure";
    // Written with spaces and with the keys out of order. Saving has to rewrite the text in one
    // fixed form, sorted and without spaces, both in the global config and in the stored row.
    cfg.classifier_options = R"({ "b": 1, "a": 2 })";
    cfg.station.name = "Hill";
    cfg.detConf = 0.3f;
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(db_last_error, "");
    EXPECT_EQ(cfg.classifier_options, R"({"a":2,"b":1})");
    // Loaded into a fresh Config, so the values compared below can only have come from the
    // database.
    Config loaded;
    ASSERT_TRUE(db->LoadConfig(loaded));
    EXPECT_EQ(loaded.station.name, "Hill");
    EXPECT_FLOAT_EQ(loaded.detConf, 0.3f);
    EXPECT_EQ(loaded.classifier_options, R"({"a":2,"b":1})");
    // Lets go of the database while its folder still exists: the folder is a local object and goes
    // at the end of the test, but the global pointer would live on.
    db.reset();
}

// The running cameras hold their own copy of the station, so changing the config alone does not
// reach them. SaveSettings has to hand the new station on, and only after the write has succeeded.
TEST(SettingsForm, ASavedStationReachesEveryRunningCameraAtOnce) {
    tw::test::TempFolder folder;
    db = std::make_shared<DataBase>(folder.File("tw.db"));
    const StationCfg before = cfg.station;
    // The empty slot in the middle is deliberate: the save walks over the whole list and must step
    // over a null camera.
    cameras = {std::make_shared<tw::test::IdleCamera>(cfg.station), nullptr,
               std::make_shared<tw::test::IdleCamera>(cfg.station)};
    cfg.station.longitude = -74.0f;
    cfg.station.latitude = 40.7f;
    cfg.station.utcoffset = -5.0f;
    // Holds just the two real cameras, so the checks can dereference each pointer without testing
    // for null.
    const std::vector<std::shared_ptr<Cam>> running = {cameras[0], cameras[2]};
    for (const auto& camera : running)
        EXPECT_FLOAT_EQ(camera->station_cfg.longitude, before.longitude) << "not saved yet";
    ASSERT_TRUE(SaveSettings());
    for (const auto& camera : running) {
        EXPECT_FLOAT_EQ(camera->station_cfg.longitude, -74.0f);
        EXPECT_FLOAT_EQ(camera->station_cfg.latitude, 40.7f);
        EXPECT_FLOAT_EQ(camera->station_cfg.utcoffset, -5.0f);
    }
    // A save that fails changes nothing in the cameras.
    cfg.station.longitude = 10.0f;
    // Without a database the save must fail. The cameras then have to stay at -74 although the
    // config already says 10.
    db.reset();
    EXPECT_FALSE(SaveSettings());
    for (const auto& camera : running) EXPECT_FLOAT_EQ(camera->station_cfg.longitude, -74.0f);
    // Puts the shared globals back, so later tests do not meet these cameras or this station.
    cameras.clear();
    cfg.station = before;
}

// Each field has its own rule. Longitude is wrapped round the globe, latitude and the UTC offset
// are cut at their edges, and altitude only has to be a finite number.
TEST(SettingsForm, StationFieldsKeepWhatEveryReaderOfTheStationTakes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        StationCfg typed;
        float longitude, latitude, altitude, utcoffset;
    };
    const auto station = [](float longitude, float latitude, float altitude, float utcoffset) {
        StationCfg typed;
        typed.longitude = longitude;
        typed.latitude = latitude;
        typed.altitude = altitude;
        typed.utcoffset = utcoffset;
        return typed;
    };
    // The last good station, used when a typed value is not a finite number. Its values differ
    // from the defaults of no field that matter here only through the rows below: the "not
    // numbers" row must return exactly these.
    StationCfg before = station(110.0f, 23.0f, 20.0f, 8.0f);
    // Wrapping adds or takes away whole turns: 200 - 360 = -160, and -550 + 2 * 360 = 170. The
    // edge 180 stays 180 and does not turn into -180. The offset is held within 14 hours either
    // way, so -20 becomes -14 and 30 becomes 14.
    const Case cases[] = {
        {"inside stays", station(-74.0f, 40.7f, -30.0f, -5.0f), -74.0f, 40.7f, -30.0f, -5.0f},
        {"the edges stay", station(180.0f, -90.0f, 0.0f, 14.0f), 180.0f, -90.0f, 0.0f, 14.0f},
        {"beyond the edges", station(200.0f, 95.0f, 9000.0f, -20.0f), -160.0f, 90.0f, 9000.0f,
         -14.0f},
        {"round the globe twice", station(-550.0f, -100.0f, 20.0f, 30.0f), 170.0f, -90.0f, 20.0f,
         14.0f},
        {"not numbers keep the last", station(nan, inf, -inf, nan), 110.0f, 23.0f, 20.0f, 8.0f},
    };
    for (const Case& c : cases) {
        // Copied because KeepStationInRange corrects its argument in place and the table is const.
        StationCfg kept = c.typed;
        KeepStationInRange(kept, before);
        EXPECT_FLOAT_EQ(kept.longitude, c.longitude) << c.name;
        EXPECT_FLOAT_EQ(kept.latitude, c.latitude) << c.name;
        EXPECT_FLOAT_EQ(kept.altitude, c.altitude) << c.name;
        EXPECT_FLOAT_EQ(kept.utcoffset, c.utcoffset) << c.name;
        // A camera file saved with this station is read back.
        for (const auto& [key, value] : {std::pair{"station.longitude", kept.longitude},
                                         std::pair{"station.latitude", kept.latitude},
                                         std::pair{"station.utc_offset", kept.utcoffset}}) {
            const CameraValueRange* range = FindCameraValueRange(key);
            // Stops the test if the key is unknown, since the next line dereferences the pointer.
            ASSERT_NE(range, nullptr) << key;
            EXPECT_TRUE(WithinCameraValueRange(*range, value)) << c.name << ": " << key;
        }
    }
}

// A note is due only when the box is ticked and the classifier is not ready. Unticked gives null
// even if a reason is known, and ticked with no known reason still gives a general sentence, so
// the user is not left without a word.
TEST(SettingsForm, ClassifierNoteSaysWhyATickedClassifierIsNotActive) {
    struct Case {
        const char* name;
        bool enabled, ready;
        const char* reason;
        const char* note;  // null: nothing beside the box
    };
    const Case cases[] = {
        {"active", true, true, "", nullptr},
        {"unticked, no model", false, false, kClassifierNoModel, nullptr},
        {"no model", true, false, kClassifierNoModel,
         "No classifier model found: the classifier is not active"},
        {"no plug-in", true, false, kClassifierNoPlugin,
         "No classifier plug-in loaded: the classifier is not active"},
        {"chosen plug-in missing", true, false, kClassifierPluginMissing,
         "The chosen classifier plug-in is not loaded: the classifier is not active"},
        {"models refused", true, false, kClassifierModelsRefused,
         "No classifier model could be loaded: the classifier is not active"},
        {"no reason known", true, false, "", "The classifier is not active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* note = ClassifierNote(c.enabled, c.ready, c.reason);
        // Null and text need separate branches: EXPECT_STREQ could compare them, but tr() below
        // must only be given a real sentence.
        if (c.note == nullptr) {
            EXPECT_EQ(note, nullptr);
        } else {
            ASSERT_NE(note, nullptr);
            EXPECT_STREQ(note, c.note);
            tw::test::LanguageScope chinese(kLangChinese);
            // The note is the English text and also the key for its translation. Getting the same
            // words back under Chinese would mean that the sentence has no entry, for example
            // after its wording was changed in one place only.
            EXPECT_STRNE(tr(note), note) << "has its Chinese row";
        }
    }
}

TEST(SettingsForm, ChangesAreUnsavedUntilASaveWritesThem) {
    tw::test::TempFolder folder;
    db = std::make_shared<DataBase>(folder.File("tw.db"));
    // The first save sets the state that later changes are compared with; without it the next
    // check would depend on what earlier tests left in the config.
    ASSERT_TRUE(SaveSettings());
    EXPECT_FALSE(SettingsUnsaved());
    cfg.station.longitude += 1.0f;
    EXPECT_TRUE(SettingsUnsaved());
    // Going back to the saved value counts as unsaved no longer, so the answer must come from
    // comparing values and not from a flag set by each edit.
    cfg.station.longitude -= 1.0f;
    EXPECT_FALSE(SettingsUnsaved()) << "put back as it was saved";
    cfg.font_scale = 1.5f;
    EXPECT_TRUE(SettingsUnsaved());
    ASSERT_TRUE(SaveSystemSettings());
    EXPECT_FALSE(SettingsUnsaved());

    // A failed save keeps the changes unsaved.
    cfg.overlayWatermark = !cfg.overlayWatermark;
    db.reset();
    EXPECT_FALSE(SaveSystemSettings());
    EXPECT_TRUE(SettingsUnsaved());
    // The last two lines undo the edits to the shared config, as the failed save did not put
    // anything back.
    cfg.overlayWatermark = !cfg.overlayWatermark;
    cfg.font_scale = 0.0f;
}

// The outcome of the last try and the edits since then are weighed together. After a good save,
// new edits turn "saved" into "unsaved"; after a failed one, the failure stays in view although
// there are unsaved changes too.
TEST(SettingsForm, SaveStatusBesideTheButton) {
    struct Case {
        const char* name;
        bool ok, tried, unsaved;
        SaveStatus::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"nothing yet", false, false, false, SaveStatus::kNone, ""},
        {"changes before any save", false, false, true, SaveStatus::kUnsaved, ""},
        {"saved", true, true, false, SaveStatus::kSaved, "21:03:07"},
        {"changed after a save", true, true, true, SaveStatus::kUnsaved, ""},
        {"failed", false, true, true, SaveStatus::kFailed, "UpdateCfg/Station: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time and the error are passed for every row, so the rows with an empty text show
        // that neither slips through in a state it does not belong to.
        const SaveStatus status = SettingsSaveStatus(c.ok, c.tried, "21:03:07",
                                                     "UpdateCfg/Station: disk full", c.unsaved);
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.text, c.text);
    }
}

// The form limits values while it is drawn, so one frame with no input is enough to correct them.
// Names it does not know, such as the layout and the classifier here, must be left as they are:
// merely opening the page may not change a choice.
TEST(SettingsForm, SystemFormCorrectsValuesAsItDraws) {
    tw::test::HeadlessImGui gui;
    cfg.memmon_interval_ms = 50;
    cfg.memmon_rss_warn_mb = 800;
    cfg.memmon_rss_critical_mb = 500;
    cfg.showerMaxRadiantSepDeg = -3.0f;
    cfg.showerScoreHeightWeight = -0.5f;
    cfg.storage_layout = "custom";
    cfg.classifier_type = "NOT_LOADED";
    gui.Frame([] { drawSystemSection(ImGui::GetFontSize()); });
    EXPECT_EQ(cfg.memmon_interval_ms, 100);
    // Raised to the warning limit of 800, the same ordering rule as in the limits test above.
    EXPECT_EQ(cfg.memmon_rss_critical_mb, 800);
    EXPECT_EQ(cfg.showerMaxRadiantSepDeg, 0.0f);
    EXPECT_EQ(cfg.showerScoreHeightWeight, 0.0f);
    EXPECT_EQ(cfg.storage_layout, "custom") << "shown as yyyymmdd, kept until another pick";
    EXPECT_EQ(cfg.classifier_type, "NOT_LOADED");
    // An empty layout is treated differently from an unknown one: there is no choice to keep, so
    // drawing writes the default into the config.
    cfg.storage_layout.clear();
    gui.Frame([] { drawSystemSection(ImGui::GetFontSize()); });
    EXPECT_EQ(cfg.storage_layout, "yyyymmdd");
}

TEST(SettingsForm, SystemFormDrawsFrameAfterFrameWithoutGrowingItsAllocations) {
    tw::test::HeadlessImGui gui;
    const auto draw = [] { drawSystemSection(ImGui::GetFontSize()); };
    // The first frames make the windows, tables and buffers that later
    // frames reuse.
    for (int frame = 0; frame < 5; ++frame) gui.Frame(draw);
    // Dear ImGui's count of allocations that are still alive. Drawing that leaves even one block
    // behind per frame would raise it by 20 in the loop below, so the counts are compared for
    // equality.
    const int settled = ImGui::GetIO().MetricsActiveAllocations;
    for (int frame = 0; frame < 20; ++frame) gui.Frame(draw);
    EXPECT_EQ(ImGui::GetIO().MetricsActiveAllocations, settled);
}

TEST(SettingsForm, SelectionLoadsBuffersAndFallsBackToSystem) {
    cfg.cameras.clear();
    CamCfg camera;
    camera.name = "Roof";
    camera.device = "/dev/video0";
    camera.mask = "/m.png";
    cfg.cameras.push_back(camera);
    SettingsPageState page;
    page.sel = 0;
    // Lowered first, so that finding it raised below shows that the sync itself did it.
    cam_cfg_reset_buffers = false;
    SyncSettingsSelection(page);
    EXPECT_EQ(std::string(page.name_buf), "Roof");
    EXPECT_EQ(std::string(page.dev_buf), "/dev/video0");
    EXPECT_EQ(std::string(page.mask_buf), "/m.png");
    EXPECT_EQ(page.selected_original.name, "Roof");
    // Reads the flag and lowers it in one step, so the request to refill the buffers does not stay
    // behind for a later test.
    EXPECT_TRUE(cam_cfg_reset_buffers.exchange(false));
    // Only one camera exists, so index 3 is out of range, as after cameras were removed. The
    // selection has to fall back to -1, the system form, before anything reads a camera with it.
    page.sel = 3;
    SyncSettingsSelection(page);
    EXPECT_EQ(page.sel, -1);
    cfg.cameras.clear();
}

}  // namespace
