// The application's long-lived objects that the pipeline and the pages share.
// Each one is guarded as its comment says; a thread never holds two of
// db_mtx, live_mtx, storage_mtx and cfg_mtx at once, except the meteor lists,
// which take live_mtx before db_mtx and, to delete a meteor, before cfg_mtx
// and storage_mtx (one at a time, each for a copy). The storage tables under
// storage_mtx are pipeline/event_output/storage_entries.h, included here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "astrometry/diduvu_solver_backend.h"
#include "camera/camera_mask_store.h"
#include "camera/meteor_queue.h"
#include "config/config.h"
#include "pipeline/classifier.h"
#include "pipeline/event_output/storage_entries.h"
#include "pipeline/video_exporter.h"
#include "plugin_host/plugin_manager.h"
#include "storage/calibration_store.h"
#include "ui/common/gui_image.h"
#include "watched_thread.h"

class Cam;
class DataBase;
class EventConsumerStop;
class EventRecalibrationRepository;
class EventRecalibrationService;

// g_pluginMgr (declared in plugin_manager.h) is defined with these: it is
// constructed first and destroyed last, so the plug-in libraries stay loaded
// until every object holding a plug-in context is gone.

// The configuration: loaded once at start-up, edited on the GUI thread, read
// by the other threads. The GUI thread holds cfg_mtx around every change of
// its texts and of its camera list; other threads copy what they need of
// those under cfg_mtx (the event consumer once per meteor). Numbers and
// flags are read without it.
extern Config cfg;
extern std::mutex cfg_mtx;
// The database, null until it is opened at start-up; every call on it is
// made under db_mtx.
extern std::shared_ptr<DataBase> db;
extern std::mutex db_mtx;
// The last failed database operation as the pages show it ("UpdateCamera:
// ..."); written by SetDbError under db_mtx, cleared under db_mtx by a caller
// whose database call succeeded.
extern std::string db_last_error;
// The database cannot be written for want of space on its disk: set when
// opening could not mark the file or a write failed for that reason
// (SetDbError), cleared once a write succeeds again (the event consumer
// tries every few seconds). Meteors are still saved as files meanwhile.
extern std::atomic<bool> db_out_of_space;
// The data folder ("tw" in the home folder); set once at start-up.
extern std::string tw_dir_path;
// The runtime cameras in the order they were added; GUI thread only (the
// camera-bootstrap thread works on its own copy).
extern std::vector<std::shared_ptr<Cam>> cameras;
// The camera selected on the camera pages, or none; GUI thread only.
extern std::shared_ptr<Cam> g_cur_cam;
// Detection-mask snapshots per camera; its own mutex.
extern CameraMaskSnapshotStore camMasks;
// Finished meteors from every camera (and offline scans on request) to the
// event consumer; lock-free, initial capacity 20.
extern MeteorQueue meteorQueue;
// The one classifier (network input 128 until a model says otherwise); its
// own mutex.
extern Classifier classifier;
// The calibration solver of the manual calibration page; no back-end until
// start-up chooses one.
extern DidUvuSolverBackend g_diduvuSolver;
// Each camera's active calibration; its own mutex.
extern CalibrationStore g_calibrationStore;
// The recalibration tables' repository over db and db_mtx (it takes db_mtx
// itself); made with the database at start-up.
extern std::unique_ptr<EventRecalibrationRepository> g_eventRecalibrationRepository;
// The automatic recalibration; null unless start-up started it, and reset at
// shutdown after its stop. The event consumer reserves and submits through
// it and ticks it; the pages read its status.
extern std::unique_ptr<EventRecalibrationService> g_eventRecalibrationService;
// Why start-up left the automatic recalibration off (the reason token of its
// start-up warnings); empty while the service runs or before start-up
// decided. Written once during start-up, before the threads, then only read.
extern std::string g_eventRecalibrationOffReason;
// Set once at start-up when g_diduvuSolver got a back-end.
extern bool diduvu_solver_ready;
// The one video exporter: configured at start-up, then used only by the
// event-consumer thread.
extern VideoExporter video_exporter;
// Set at start-up when the classifier loaded a model.
extern bool classifier_ready;
// Why it did not (a kClassifier... reason of app/startup_selection.h);
// empty while it is ready or before start-up chose. Written once during
// start-up, before the threads, then only read.
extern std::string g_classifierOffReason;
// The event-consumer and camera-bootstrap threads; started at start-up,
// joined (or, stuck past their share of the shutdown, left behind) at
// shutdown, both by the GUI thread.
extern std::unique_ptr<WatchedThread> proc_thd;
extern std::unique_ptr<WatchedThread> cam_boot_thd;
// How the event consumer ends at the bounded shutdown: made at start-up
// before the consumer thread, which keeps its own share of it; given its
// deadline and ended by the shutdown, which then reads what it gave up.
extern std::shared_ptr<EventConsumerStop> consumer_stop;
// Set at start-up before the two threads start; cleared once at shutdown.
// Every long-running loop ends when it is cleared.
extern std::atomic<bool> app_running;
// The user-interface language g_currentLang is declared with its values in
// plugin_host/ui_language.h and defined beside tr.
// Guards latest_meteors, g_last_preview and the result lists of the
// file-detection page.
extern std::mutex live_mtx;
// The meteors saved since the program started, oldest first, without their
// frames; under live_mtx.
extern std::vector<std::shared_ptr<Simd::Motion::Meteor>> latest_meteors;
// The file-detection page's cancel request, file queue (GUI thread) and
// progress 0..1 of the running detection.
extern std::atomic<bool> det_cancel;
extern std::vector<std::string> paths;
extern std::atomic<float> det_pg;
// Tells the camera settings editor to reload its text buffers.
extern std::atomic<bool> cam_cfg_reset_buffers;
// The last live preview picture the Live page showed; under live_mtx.
extern GuiImage g_last_preview;
// The display scale asked for and the one in use: app/display_scale.h.
// Classifier threshold of the re-classification buttons; GUI thread only.
extern float yolo_conf_cache;
