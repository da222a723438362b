#include "startup.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "astrometry/diduvu_solver_selection.h"
#include "camera/cam_plugin.h"
#include "camera/camera_config_file.h"
#include "camera/kept_frame_spill.h"
#include "camera/wall_clock.h"
#include "common/repeated_failure_log.h"
#include "configs_folder.h"
#include "database_error.h"
#include "model_candidates.h"
#include "pipeline/builtin_detector_backend.h"
#include "pipeline/event_output/consumer_stop.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/event_output/event_notes.h"
#include "pipeline/event_output/event_output_location.h"
#include "pipeline/model_file.h"
#include "plugin_host/executable_directory.h"
#include "recalibration/calibration_snapshots.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "runtime_paths.h"
#include "save_room_marks.h"
#include "shell_globals.h"
#include "startup_selection.h"
#include "storage/database.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogFileBytes = 10'485'760;
constexpr std::size_t kLogFiles = 10;
constexpr std::chrono::seconds kLogFlushPeriod{1};
constexpr auto kConsumerPeriod = std::chrono::milliseconds(100);
constexpr auto kFinalPassPoll = std::chrono::milliseconds(10);
// How often the consumer tries whether a full data disk has room again.
constexpr auto kWriteRetryPeriod = std::chrono::seconds(10);
// How often a shutdown waiting for the camera start-up asks the cameras
// still opening to stop again (for a plug-in that hears a request only while
// its own open runs).
constexpr auto kBootstrapNudge = std::chrono::milliseconds(100);

std::atomic<bool> consumer_final_pass{false};

}  // namespace

void InstallLogger() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    std::vector<spdlog::sink_ptr> sinks{console};
    std::string file_error;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            tw::GuiLogPath(tw_dir_path).string(), kLogFileBytes, kLogFiles, false));
    } catch (const std::exception& e) {
        file_error = e.what();
    }
    auto logger = std::make_shared<spdlog::logger>("tw", sinks.begin(), sinks.end());
    // The new logger keeps the library's default level, info; only the
    // settings page's "Debug Log" switch changes it.
    // The file is written as the night goes: a warning or an error at once,
    // everything else within a second, so that a crash or a kill loses at
    // most the last second of the log.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(kLogFlushPeriod);
    if (!file_error.empty())
        spdlog::warn("The log file cannot be opened ({}); logging to the terminal only",
                     file_error);
}

namespace {

// Whether a configuration file is taken for a configured camera: it names
// the camera or its device.
bool NamesCamera(const CamCfg& file, const CamCfg& camera) {
    return (!file.name.empty() && file.name == camera.name) ||
           (!file.device.empty() && file.device == camera.device);
}

// The camera's own file, the one every save writes.
bool IsOwnFile(const LoadedCameraConfig& file, const CamCfg& camera) {
    return file.camera.name == camera.name &&
           fs::path(file.path) == fs::path(MakeConfigPath(camera.name));
}

// Configuration files of cameras the database does not know yet become new
// cameras. A camera the database knows keeps the values of its row and takes
// from a file what the camera table has no column for: from its own file
// when there is one, else from the first file that names it or its device;
// `files` then holds that file for it. Without such a file it keeps the
// defaults of those values, said in one line.
void ImportCameraConfigs(std::unordered_map<std::string, std::string>& files) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t stored = cfg.cameras.size();
    std::vector<LoadedCameraConfig> loaded_files = LoadCameraConfigsFromDir(files);
    // Per file, the known camera it names; per known camera, the file it takes.
    std::vector<std::size_t> named(loaded_files.size(), kNone);
    std::vector<const LoadedCameraConfig*> taken(stored, nullptr);
    for (std::size_t j = 0; j < loaded_files.size(); ++j) {
        LoadedCameraConfig& loaded = loaded_files[j];
        const auto existing = std::find_if(
            cfg.cameras.begin(), cfg.cameras.end(),
            [&](const CamCfg& configured) { return NamesCamera(loaded.camera, configured); });
        if (existing == cfg.cameras.end()) {
            if (db) RunDatabaseCall("ImportCameraConfig", [&] { db->AddCamera(loaded.camera); });
            spdlog::info("Imported new camera '{}' from configs dir", loaded.camera.name);
            std::lock_guard lock(cfg_mtx);
            cfg.cameras.push_back(std::move(loaded.camera));
            continue;
        }
        // A known camera whose record gained an embedded calibration is given
        // it again, so that the snapshot step that follows imports it.
        if (MergeEmbeddedCalibrationForRetry(loaded.camera, &*existing))
            spdlog::info("Camera '{}' will retry embedded calibration import", existing->name);
        const auto index = static_cast<std::size_t>(existing - cfg.cameras.begin());
        if (index >= stored) {
            // A second file of a camera imported just now.
            spdlog::info("Camera '{}' already in database; ignoring config file", existing->name);
            continue;
        }
        named[j] = index;
        const LoadedCameraConfig*& file = taken[index];
        if (file == nullptr || (!IsOwnFile(*file, *existing) && IsOwnFile(loaded, *existing)))
            file = &loaded;
    }
    for (std::size_t j = 0; j < loaded_files.size(); ++j) {
        if (named[j] != kNone && taken[named[j]] != &loaded_files[j])
            spdlog::info("Camera '{}' already in database; ignoring config file",
                         cfg.cameras[named[j]].name);
    }
    for (std::size_t i = 0; i < stored; ++i) {
        CamCfg& camera = cfg.cameras[i];
        const LoadedCameraConfig* file = taken[i];
        if (file == nullptr) {
            spdlog::warn(
                "Camera '{}' has no readable config file in the configs folder; its frame size, "
                "frame rate and format take their defaults",
                camera.name);
            continue;
        }
        {
            std::lock_guard lock(cfg_mtx);
            TakeFileOnlyMembers(file->camera, camera);
        }
        if (!camera.name.empty()) files[camera.name] = file->path;
        spdlog::info("Camera '{}' already in database; frame size, frame rate and format from {}",
                     camera.name, file->path);
    }
}

void ChooseClassifier() {
    const std::vector<std::string> candidates =
        tw::ClassifierModelCandidates(cfg.data, tw::ExecutableDirectory());
    if (candidates.empty()) {
        spdlog::warn("YOLO unavailable for this session: no model candidates found");
        classifier_ready = false;
        g_classifierOffReason = kClassifierNoModel;
        return;
    }
    const ClassifierRegistry& registry = g_pluginMgr.classifiers;
    if (registry.entries.empty()) {
        spdlog::debug("No classifier plugin loaded, disabling classification");
        classifier_ready = false;
        g_classifierOffReason = kClassifierNoPlugin;
        return;
    }
    bool plugin_missing = false;
    std::string loaded_type;
    std::string loaded_path;
    if (!cfg.classifier_type.empty()) {
        const ClassifierRegistry::Entry* entry = registry.Get(cfg.classifier_type);
        if (!entry) {
            spdlog::warn("Requested classifier backend '{}' is not loaded", cfg.classifier_type);
            plugin_missing = true;
        } else {
            for (const std::string& candidate : candidates) {
                classifier.SetBackend(*entry);
                if (classifier.LoadModel(candidate, cfg.classifier_options)) {
                    loaded_type = entry->type;
                    loaded_path = candidate;
                    break;
                }
            }
        }
    } else {
        for (const std::string& candidate : candidates) {
            std::string type;
            if (classifier.LoadAny(registry, candidate, cfg.classifier_options, &type)) {
                loaded_type = type;
                loaded_path = candidate;
                break;
            }
        }
    }
    classifier_ready = !loaded_path.empty();
    g_classifierOffReason = classifier_ready ? ""
                            : plugin_missing ? kClassifierPluginMissing
                                             : kClassifierModelsRefused;
    if (classifier_ready)
        spdlog::info("Classifier backend: {} model: {}", loaded_type, loaded_path);
    else
        spdlog::warn("YOLO unavailable for this session: all {} model candidates failed",
                     candidates.size());
}

void ChooseVideoExporter() {
    const VideoExporterChoice choice =
        SelectVideoExporter(g_pluginMgr.video_exporters, cfg.cameras);
    if (!choice.entry) {
        spdlog::warn("No video exporter plugin loaded; meteor video export disabled");
        return;
    }
    for (const std::string& warning : choice.warnings) spdlog::warn("{}", warning);
    video_exporter.SetBackend(*choice.entry);
    if (!video_exporter.Configure(choice.options)) spdlog::warn("Video exporter configure failed");
}

void ChooseCalibrationSolver() {
    const DidUvuSolverSelection selection = SelectDidUvuSolverEntry(
        g_pluginMgr.diduvu_solvers, cfg.diduvu_solver_type, std::getenv("TW_DIDUVU_SOLVER"));
    if (!selection.message.empty()) spdlog::warn("{}", selection.message);
    if (!selection.entry) {
        diduvu_solver_ready = false;
        spdlog::warn("No calibration solver plugin loaded; Calibration UI disabled");
        return;
    }
    if (g_diduvuSolver.SetBackend(*selection.entry) &&
        g_diduvuSolver.Configure(cfg.diduvu_solver_options)) {
        diduvu_solver_ready = true;
        spdlog::info("Calibration solver backend: {}", g_diduvuSolver.Type());
        return;
    }
    spdlog::warn("Calibration solver backend '{}' configure failed", selection.entry->type);
    g_diduvuSolver.Reset();
    diduvu_solver_ready = false;
}

// Every configured camera's active calibration into the calibration store,
// each made a formal root first (an embedded calibration is imported); a
// camera without one, or whose calibration cannot be made formal, has no
// entry.
void SeedCalibrationSnapshots() {
    if (!db || !g_eventRecalibrationRepository) return;
    std::vector<CamCfg> configured;
    {
        std::lock_guard lock(cfg_mtx);
        configured = cfg.cameras;
    }
    for (CamCfg& camera : configured) {
        const CamCalibrationCfg& embedded = camera.embeddedCalibration;
        const bool calibrated = camera.activeCalibrationId >= 0 ||
                                (camera.calibEnabled && embedded.valid && embedded.solved);
        if (!calibrated) {
            g_calibrationStore.Remove(camera.id);
            continue;
        }
        CalibrationSnapshot snapshot;
        std::string error;
        if (EnsureFormalCalibrationSnapshot(*db, camera, cfg.station,
                                            *g_eventRecalibrationRepository, &snapshot, &error)) {
            g_calibrationStore.Seed(std::move(snapshot));
        } else {
            // Kept in db_last_error for the pages; a later camera's success
            // does not clear it, or the reason would be gone before anyone
            // could read it.
            g_calibrationStore.Remove(camera.id);
            SetDbError("LoadCalibrationSnapshot", std::runtime_error(error));
        }
        // The record now names the calibration that was made formal.
        std::lock_guard lock(cfg_mtx);
        for (CamCfg& entry : cfg.cameras) {
            if (entry.id == camera.id && camera.id >= 0) {
                entry = camera;
                break;
            }
        }
    }
}

// The automatic recalibration: its solver chosen by the plan, the service
// started over every configured camera and ticked once. Every camera that
// asks for recalibration gets one start-up line: why it stays off, or the
// state it starts in.
void StartAutomaticRecalibration() {
    const EventRecalibrationRuntimePlan plan = BuildEventRecalibrationRuntimePlan(
        g_pluginMgr.diduvu_solvers, cfg.diduvu_solver_type, cfg.diduvu_solver_options);
    if (!plan.message.empty()) spdlog::warn("{}", plan.message);
    if (!plan.entry) {
        g_eventRecalibrationOffReason =
            plan.disabled_reason.empty() ? kSolverSelectionFailed : plan.disabled_reason;
        WarnEventRecalibrationStartup(cfg.cameras, g_eventRecalibrationOffReason);
        return;
    }
    if (!g_eventRecalibrationRepository) {
        g_eventRecalibrationOffReason = kServiceStartFailed;
        WarnEventRecalibrationStartup(cfg.cameras, kServiceStartFailed);
        return;
    }
    std::vector<CamCfg> configured;
    {
        std::lock_guard lock(cfg_mtx);
        configured = cfg.cameras;
    }
    auto service = std::make_unique<EventRecalibrationService>(
        *g_eventRecalibrationRepository, g_calibrationStore, cfg.station, configured, *plan.entry,
        plan.options);
    std::string reason;
    if (!service->Start(&reason)) {
        g_eventRecalibrationOffReason = reason.empty() ? kServiceStartFailed : reason;
        WarnEventRecalibrationStartup(configured, g_eventRecalibrationOffReason);
        return;
    }
    g_eventRecalibrationOffReason.clear();
    service->Tick(WallClockSeconds());
    // The plan keeps only solvers that fit at a fixed scale.
    const bool capable = SupportsFixedScalePointing(*plan.entry);
    for (const CamCfg& camera : configured) {
        if (!camera.autoRecalibrationEnabled) continue;
        const EventRecalibrationStatus status = service->GetStatus(camera.id);
        if (const auto reason =
                RecalibrationStartupReason(status.state, status.final_reason, capable))
            spdlog::warn("event_recalibration_startup camera_id={} state={} reason={}", camera.id,
                         status.state, *reason);
    }
    g_eventRecalibrationService = std::move(service);
}

// A mask the snapshot store can copy: pixels, a size, grey, rows at least as
// long as the width, and an extent that fits 64 bits.
bool IsUsableMask(const Cam::View& mask) {
    if (mask.data == nullptr || mask.width == 0 || mask.height == 0) return false;
    if (mask.format != Cam::View::Gray8 || mask.stride <= 0) return false;
    const auto stride = static_cast<unsigned __int128>(mask.stride);
    if (stride < mask.width) return false;
    const unsigned __int128 extent = stride * (mask.height - 1) + mask.width;
    const unsigned __int128 area = static_cast<unsigned __int128>(mask.width) * mask.height;
    constexpr unsigned __int128 kMax = ~std::uint64_t{0};
    return extent <= kMax && area <= kMax;
}

void PublishMask(const Cam& camera) {
    const int id = camera.cam_cfg.id;
    const Cam::View& mask = camera.mask_view;
    if (mask.data == nullptr && mask.width == 0 && mask.height == 0) {
        camMasks.Erase(id);
    } else if (IsUsableMask(mask)) {
        if (!camMasks.PublishValid(id, mask, mask.width))
            spdlog::warn(
                "Camera '{}' mask snapshot publication failed; keeping the previous snapshot",
                camera.cam_cfg.name);
    } else {
        camMasks.Erase(id);
        spdlog::warn("Camera '{}' mask is invalid", camera.cam_cfg.name);
    }
}

// Replaces the camera type of the configured camera with the same name and
// device, in memory, in the database and in the camera's own file. The file
// only when this start read it or there is none: one that could not be read
// (a user may be mending it) stays as it is.
void StoreFallbackType(const CamCfg& camera, const std::string& type,
                       const std::unordered_map<std::string, std::string>& files) {
    CamCfg stored = camera;
    stored.type = type;
    if (db) RunDatabaseCall("UpdateCamera", [&] { db->UpdateCamera(stored); });
    const std::string own = MakeConfigPath(camera.name);
    const auto read = files.find(camera.name);
    std::error_code missing;
    if ((read != files.end() && read->second == own) || !fs::exists(own, missing))
        WriteOwnCameraConfig(stored, cfg.station);
    std::lock_guard lock(cfg_mtx);
    for (CamCfg& configured : cfg.cameras) {
        if (configured.name == camera.name && configured.device == camera.device) {
            configured.type = type;
            break;
        }
    }
}

std::vector<std::shared_ptr<Cam>> CreateCameras(
    const std::unordered_map<std::string, std::string>& files) {
    std::vector<std::shared_ptr<Cam>> created;
    const CameraRegistry& registry = g_pluginMgr.cameras;
    // A copy: a fallback type changes cfg's list while it is walked.
    const std::vector<CamCfg> configured = [] {
        std::lock_guard lock(cfg_mtx);
        std::vector<CamCfg> copy;
        for (const CamCfg& camera : cfg.cameras) copy.push_back(camera);
        return copy;
    }();
    for (CamCfg s : configured) {
        bool duplicate = false;
        for (const auto& camera : cameras) {
            if (camera && (camera->cam_cfg.name == s.name || camera->cam_cfg.device == s.device)) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;

        const CameraRegistry::Entry* entry = registry.Get(s.type);
        if (!entry) {
            if (registry.entries.empty()) {
                spdlog::warn("No plugin for camera type '{}', skipping '{}'", s.type, s.name);
                continue;
            }
            entry = &registry.entries.begin()->second;
            spdlog::warn("Camera '{}' type '{}' not available, falling back to '{}'", s.name,
                         s.type, entry->type);
            StoreFallbackType(s, entry->type, files);
            s.type = entry->type;
        }
        auto camera = std::make_shared<CamPlugin>(s, &meteorQueue, cfg.station, *entry,
                                                  &g_pluginMgr.detectors);
        PublishMask(*camera);
        cameras.push_back(camera);
        created.push_back(camera);
        const auto file = files.find(s.name);
        UpdateLiveStorage(s, file != files.end() ? file->second : MakeConfigPath(s.name));
    }
    return created;
}

}  // namespace

void OpenDataFolder() {
    const char* home = std::getenv("HOME");
    fs::path folder = "tw";
    if (home && home[0] != '\0') {
        folder = fs::path(home) / "tw";
        std::error_code ec;
        if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
    }
    tw_dir_path = folder.string();
}

void initDB() {
    OpenDataFolder();
    db = std::make_shared<DataBase>(tw_dir_path + "/tw.db");
    if (!db->MarkedOpen()) db_out_of_space.store(true);
    g_eventRecalibrationRepository = std::make_unique<EventRecalibrationRepository>(*db, &db_mtx);

    cfg.data = tw_dir_path + "/data";
    cfg.memmon_enabled = false;  // not stored: off at every start
    RunDatabaseCall("LoadConfig", [] { db->LoadConfig(cfg); });

    std::error_code ec;
    if (!fs::is_directory(cfg.data, ec)) {
        cfg.data = tw_dir_path + "/data";
        fs::create_directories(cfg.data, ec);
    }
}

void StartServices() {
    SetModelKeyFromEnvironment();
    // Offline scans keep meteor frames in the data folder; a crash may have
    // left some there.
    tw::PrepareKeptFrameSpillFolder(tw_dir_path);
    // An event whose save a stop interrupted is made whole or removed before
    // anything new is saved.
    tw::RepairInterruptedEvents({tw::EventNotesFolder(tw_dir_path), EventSaveFolders(cfg)},
                                db.get(), &db_mtx);

    std::unordered_map<std::string, std::string> files;
    ImportCameraConfigs(files);
    SeedCalibrationSnapshots();

    g_pluginMgr.LoadDir(cfg.plugin_dir.empty() ? PluginManager::DefaultPluginDir()
                                               : cfg.plugin_dir);
    ChooseClassifier();
    ChooseVideoExporter();
    ChooseCalibrationSolver();
    StartAutomaticRecalibration();

    std::vector<std::shared_ptr<Cam>> created = CreateCameras(files);
    std::vector<std::string> event_folders;
    {
        std::lock_guard lock(cfg_mtx);
        event_folders = EventSaveFolders(cfg);
    }

    app_running.exchange(true);
    consumer_final_pass.store(false);
    consumer_stop = std::make_shared<EventConsumerStop>();
    cam_boot_thd = std::make_unique<WatchedThread>(
        "camera start-up", [list = std::move(created)] { CameraBootstrapLoop(list); });
    proc_thd = std::make_unique<WatchedThread>(
        "event consumer", [stop = consumer_stop, folders = std::move(event_folders)]() mutable {
            GuiConsumerLoop(stop, std::move(folders));
        });
}

void WarnEventRecalibrationStartup(const std::vector<CamCfg>& list, const std::string& reason) {
    for (const CamCfg& camera : list) {
        if (camera.autoRecalibrationEnabled)
            spdlog::warn("event_recalibration_startup camera_id={} state=disabled reason={}",
                         camera.id, reason);
    }
}

bool WaitForCameraBootstrap() {
    if (!cam_boot_thd) return true;
    try {
        cam_boot_thd->Join();
    } catch (const std::exception& e) {
        spdlog::error("Failed to join camera bootstrap: {}", e.what());
        return false;
    } catch (...) {
        spdlog::error("Failed to join camera bootstrap");
        return false;
    }
    cam_boot_thd.reset();
    return true;
}

bool FinishCameraBootstrap(WatchedThread::Clock::time_point deadline,
                           const std::function<void()>& while_waiting) {
    if (!cam_boot_thd) return true;
    const auto began = WatchedThread::Clock::now();
    while (!cam_boot_thd->JoinUntil(
        std::min(WatchedThread::Clock::now() + kBootstrapNudge, deadline))) {
        if (WatchedThread::Clock::now() >= deadline) {
            for (const std::shared_ptr<Cam>& camera : cameras) {
                if (camera && camera->start_phase.load() == StartPhase::kStarting)
                    spdlog::warn("Shutdown: camera '{}' is still opening its source",
                                 camera->cam_cfg.name);
            }
            cam_boot_thd->LeaveBehind(std::chrono::duration_cast<std::chrono::milliseconds>(
                WatchedThread::Clock::now() - began));
            cam_boot_thd.reset();
            return false;
        }
        if (while_waiting) while_waiting();
    }
    cam_boot_thd.reset();
    return true;
}

void NotifyManualCalibrationChanged(int camera_id) {
    if (!g_eventRecalibrationService) return;
    try {
        g_eventRecalibrationService->OnManualCalibrationChanged(camera_id);
    } catch (const std::exception& e) {
        spdlog::warn("Recalibration could not take the manual calibration of camera {}: {}",
                     camera_id, e.what());
    } catch (...) {
        spdlog::warn("Recalibration could not take the manual calibration of camera {}", camera_id);
    }
}

void StartCamera(const std::shared_ptr<Cam>& camera) {
    camera->PrepareStart();
    if (app_running.load() && camera->Start()) return;
    if (app_running.load()) {
        spdlog::warn("Failed to start camera '{}', keeping it in UI as offline",
                     camera->cam_cfg.name);
        // A source that is late (a camera that boots after the computer)
        // is waited for as a lost stream is: the camera tries again on its
        // own thread, with detection on for when the source comes.
        camera->KeepStarting(StartRetry::kAfterBackoff);
    }
}

void CameraBootstrapLoop(std::vector<std::shared_ptr<Cam>> list) {
    // Each camera opens its source on a thread of its own, so that one whose
    // source never answers delays no other.
    std::vector<std::thread> starts;
    for (const std::shared_ptr<Cam>& camera : list) {
        if (!app_running.load()) break;
        if (!camera) continue;
        try {
            starts.emplace_back([camera] { StartCamera(camera); });
        } catch (const std::system_error&) {
            StartCamera(camera);  // no thread to be had: in turn, as before
        }
    }
    for (std::thread& start : starts) start.join();
}

bool RetryDatabaseWrite() {
    if (!db_out_of_space.load()) return true;
    static tw::RepeatedFailureLog failures;
    constexpr const char* kWriting = "Writing the database";
    try {
        {
            std::lock_guard lock(db_mtx);
            if (!db) return false;
            db->MarkOpen();
            // Under the lock: a page's write that fails on a full disk
            // after this sets it again.
            db_out_of_space.store(false);
        }
        failures.Succeeded(kWriting);
        return true;
    } catch (const std::exception& e) {
        failures.Failed(kWriting, std::string(kWriting) + " failed: " + e.what(),
                        spdlog::level::warn);
    }
    return false;
}

void GuiConsumerLoop(const std::shared_ptr<EventConsumerStop>& stop,
                     std::vector<std::string> event_folders) {
    DetectContext context;
    context.db = db.get();
    context.classifier = &classifier;
    context.video_exporter = &video_exporter;
    context.cfg = &cfg;
    context.calibration_store = &g_calibrationStore;
    // Set before this thread starts and reset only after it was joined.
    EventRecalibrationService* recalibration = g_eventRecalibrationService.get();
    context.recalibration_service = recalibration;
    context.camMasks = &camMasks;
    context.live_mtx = &live_mtx;
    context.db_mtx = &db_mtx;
    context.latest_meteors = &latest_meteors;
    context.cfg_mtx = &cfg_mtx;
    context.report_database_error = SetDbError;
    context.report_save_room = [](int camera_id, const std::string& event_dir, SaveRoom room) {
        save_room_marks.Note(camera_id, event_dir, room);
    };
    context.event_notes_dir = tw::EventNotesFolder(tw_dir_path);
    context.event_folders = std::move(event_folders);
    context.stop = stop.get();

    // A pass that fails fails again 100 ms later, all night long.
    tw::RepeatedFailureLog failures;
    constexpr const char* kConsumer = "Event consumer";
    auto write_tried = std::chrono::steady_clock::now();
    while (app_running.load()) {
        // Never blocks: a tick that finds the service busy skips itself.
        if (recalibration != nullptr) recalibration->Tick(WallClockSeconds());
        if (db_out_of_space.load() &&
            std::chrono::steady_clock::now() - write_tried >= kWriteRetryPeriod) {
            write_tried = std::chrono::steady_clock::now();
            RetryDatabaseWrite();
        }
        try {
            Detect(meteorQueue, context);
            failures.Succeeded(kConsumer);
        } catch (const std::exception& e) {
            failures.Failed(kConsumer, std::string(kConsumer) + ": " + e.what());
        } catch (...) {
            failures.Failed(kConsumer, std::string(kConsumer) + ": unknown error");
        }
        std::this_thread::sleep_for(kConsumerPeriod);
    }

    // Meteors queued while the cameras and page tasks were stopping would be
    // lost (also when the shutdown came before this thread's first pass): one
    // last pass once the shutdown says nothing queues any more. It saves what
    // the shutdown's deadline leaves time for and names the rest.
    while (!consumer_final_pass.load()) std::this_thread::sleep_for(kFinalPassPoll);
    try {
        Detect(meteorQueue, context);
    } catch (...) {
        spdlog::error("Event consumer: last pass failed");
    }
}

void ReleaseConsumerFinalPass() {
    consumer_final_pass.store(true);
}

MemoryMonitor::Config MemoryConfigFromCfg(const Config& config) {
    MemoryMonitor::Config monitor;
    monitor.enabled = config.memmon_enabled;
    monitor.interval = config.memmon_interval_ms;
    monitor.rss_warn = static_cast<uint64_t>(static_cast<int64_t>(config.memmon_rss_warn_mb))
                       << kMebibyteShift;
    monitor.rss_critical =
        static_cast<uint64_t>(static_cast<int64_t>(config.memmon_rss_critical_mb))
        << kMebibyteShift;
    monitor.swap_warn = static_cast<uint64_t>(static_cast<int64_t>(config.memmon_swap_warn_mb))
                        << kMebibyteShift;
    monitor.growth_warn = static_cast<uint64_t>(static_cast<int64_t>(config.memmon_growth_warn_mb))
                          << kMebibyteShift;
    monitor.growth_window_s = config.memmon_growth_window_sec;
    monitor.log_cooldown_s = config.memmon_log_cooldown_sec;
    return monitor;
}

MemoryMonitor::Config MemoryConfigProvider() {
    return MemoryMonitor::ApplyEnvOverrides(MemoryConfigFromCfg(cfg));
}

std::vector<std::string> MemoryDiagnosticsProvider() {
    std::vector<std::string> lines;
    {
        std::ostringstream line;
        line << "queues meteor=" << meteorQueue.size_approx() << " cameras=" << cameras.size();
        lines.push_back(line.str());
    }
    for (const std::shared_ptr<Cam>& camera : cameras) {
        if (!camera) continue;
        const CamCfg& c = camera->cam_cfg;
        const auto waiting = camera->frame_queue.size_approx();
        std::ostringstream line;
        line << "cam name=" << c.name << " id=" << c.id << " cam_type=" << c.type
             << " detector=" << (c.detector_type.empty() ? "builtin" : c.detector_type)
             << " color=" << (c.color ? 1 : 0)
             << " detecting=" << (camera->detecting.load() ? 1 : 0)
             << " fps=" << camera->measured_fps.load() << " frame_q=" << waiting << "/"
             << Cam::FRAME_QUEUE_CAPACITY << " pending=" << camera->pending_count.load()
             << " resolution=" << c.width << "x" << c.height;
        {
            // The back-end has no lock of its own; the camera's serialises it.
            std::lock_guard lock(camera->cam_mtx);
            if (dynamic_cast<BuiltinDetectorBackend*>(camera->det_backend.get()))
                line << " tracking=" << camera->det_backend->TrackingObjectCount()
                     << " moving=" << camera->det_backend->MovingRegionCount();
            else
                line << " tracking=n/a moving=n/a";
        }
        lines.push_back(line.str());
        for (std::string& detail : camera->BuildMemoryDetailLines())
            lines.push_back(std::move(detail));
    }
    return lines;
}
