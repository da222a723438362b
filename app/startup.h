// The start of the application's services around the window: the data
// folder, held for this program by its lock (app/data_folder_lock.h), and
// the log in it, both before anything else so that every line of the start
// is in the log file; the database (initDB); then, once the window exists,
// the folder where file detection keeps meteor frames (emptied of what a
// crash left), the camera configuration files, the plug-ins and the choices
// among them, one camera object per configured camera, and the two shell
// threads (StartServices): the camera-bootstrap thread, which starts every
// camera on a thread of its own, and the event-consumer thread, which
// drains the meteor queue.
//
// Threading: these run once on the main thread before the first frame;
// until StartServices starts the two threads nothing else runs, so the
// globals they fill need no lock then. The loops end when app_running is
// cleared (app/shutdown.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/memory_monitor.h"
#include "app/watched_thread.h"
#include "config/cam_cfg.h"
#include "config/config.h"

class Cam;
class EventConsumerStop;

// The data folder "tw" in HOME, created with its parents, or the relative
// "tw", not created, when HOME is unset or empty; into tw_dir_path. Never
// throws (a folder that cannot be made fails at the database).
void OpenDataFolder();

// OpenDataFolder, then the database "tw.db" in the folder and the
// configuration row. Throws what opening the database throws; a failing
// LoadConfig is only recorded (SetDbError). The memory monitor starts
// disabled; a configured output folder that does not exist is replaced by
// "data" in the data folder, which is created.
void initDB();

// The logger "tw" writes to standard output and to the rotating file
// "tw_log.txt" in the data folder (10 MiB × 10 files) and becomes the
// default logger, at level info. The file is flushed at every warning and
// error and otherwise once a second. A file that cannot be opened leaves
// the terminal only, with a warning. Never throws.
void InstallLogger();
// The services and the two threads, once the window exists. May throw;
// main then shuts down.
void StartServices();

// Joins and releases the camera-bootstrap thread: true when there is none or
// it was joined, false (thread kept, error logged) when the join failed.
bool WaitForCameraBootstrap();
// The shutdown's wait for the camera-bootstrap thread: waits until
// `deadline`, calling `while_waiting` about every 100 ms (to ask the cameras
// still opening to stop again). True when it ended (or there was none);
// false when it was left behind at the deadline, with the cameras still
// opening named in the log. The thread object is released either way.
bool FinishCameraBootstrap(WatchedThread::Clock::time_point deadline,
                           const std::function<void()>& while_waiting);

// Tells the recalibration service that a manual calibration was saved.
// Never throws.
void NotifyManualCalibrationChanged(int camera_id);

// One warning "event_recalibration_startup camera_id=... state=disabled
// reason=..." per camera with automatic recalibration switched on.
void WarnEventRecalibrationStartup(const std::vector<CamCfg>& cameras, const std::string& reason);

// The two thread bodies. The bootstrap starts every camera of its list on a
// thread of its own (StartCamera) and waits for them all.
void CameraBootstrapLoop(std::vector<std::shared_ptr<Cam>> list);
// PrepareStart and Start while the application runs; a failure is logged and
// leaves the camera trying again by itself (Cam::KeepStarting) until it
// starts, it is paused or it is stopped.
void StartCamera(const std::shared_ptr<Cam>& camera);
// Besides draining the meteor queue, it tries RetryDatabaseWrite every ten
// seconds while db_out_of_space is set. `stop` (never null) is the one the
// shutdown gives its deadline and ends (consumer_stop); `event_folders` are
// the folders events are saved in as the start found them (EventSaveFolders
// of cfg, read before the thread began), whose notes the first pass takes up.
void GuiConsumerLoop(const std::shared_ptr<EventConsumerStop>& stop,
                     std::vector<std::string> event_folders);
// While db_out_of_space is set: writes the database's open mark (and any
// index that waits) under db_mtx; success clears the flag. True when the
// database can be written (or was never known not to be). Never throws; a
// failure is logged as a repeated failure.
bool RetryDatabaseWrite();

// Lets the consumer's last pass run: set by the shutdown once nothing can
// queue a meteor any more (cameras stopped, page tasks ended).
void ReleaseConsumerFinalPass();

// The memory monitor's settings from the configuration (megabytes to bytes)
// and the two providers main hands to it.
MemoryMonitor::Config MemoryConfigFromCfg(const Config& config);
MemoryMonitor::Config MemoryConfigProvider();
std::vector<std::string> MemoryDiagnosticsProvider();
