#include "shell_globals.h"

#include "pipeline/event_output/consumer_stop.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/database.h"

// Constructed in this order before main and destroyed in reverse after it.
PluginManager g_pluginMgr;
Config cfg;
std::mutex cfg_mtx;
std::shared_ptr<DataBase> db;
std::mutex db_mtx;
std::string db_last_error;
std::atomic<bool> db_out_of_space{false};
std::string g_eventRecalibrationOffReason;
std::string tw_dir_path;
std::vector<std::shared_ptr<Cam>> cameras;
std::shared_ptr<Cam> g_cur_cam;
CameraMaskSnapshotStore camMasks;
MeteorQueue meteorQueue(20);
Classifier classifier;
DidUvuSolverBackend g_diduvuSolver;
CalibrationStore g_calibrationStore;
bool diduvu_solver_ready = false;
VideoExporter video_exporter;
bool classifier_ready = false;
std::string g_classifierOffReason;
std::unique_ptr<WatchedThread> proc_thd;
std::shared_ptr<EventConsumerStop> consumer_stop;
std::unique_ptr<WatchedThread> cam_boot_thd;
std::atomic<bool> app_running{false};
std::mutex live_mtx;
std::vector<std::shared_ptr<Simd::Motion::Meteor>> latest_meteors;
std::atomic<bool> det_cancel{false};
std::vector<std::string> paths;
std::atomic<bool> cam_cfg_reset_buffers{false};
GuiImage g_last_preview;
float yolo_conf_cache = 0.55f;
std::atomic<float> det_pg{1.0f};
// Last of the group, so destroyed first: both refer to db, the calibration
// store and a solver plug-in's table.
std::unique_ptr<EventRecalibrationRepository> g_eventRecalibrationRepository;
std::unique_ptr<EventRecalibrationService> g_eventRecalibrationService;
