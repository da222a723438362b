// Meteor detection over recorded video files instead of a live camera. Each
// file is scanned by a camera plug-in that offers file scanning, through a
// temporary camera built from a copy of the template settings (camera id
// -(i+1) for the i-th file). Every meteor goes into the meteor queue as soon
// as the scan releases it, so that the event consumer saves it like a live
// event (below the output root published for that camera id) while the scan
// goes on, and then to the caller's callback. A cancelled run keeps every
// meteor found so far: they are queued and saved like the others.
//
// A run blocks its (background) thread until every file was scanned or the
// run was cancelled; it reports progress 0..1 through an atomic float, which
// is 1.0 again on every way out, and stops soon after its cancel flag is set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera/cam_storage_cfg.h"
#include "camera/camera_mask_store.h"
#include "camera/meteor_queue.h"
#include "config/cam_cfg.h"
#include "config/config.h"
#include "plugin_host/plugin_registry.h"

using FileDetMeteors = std::vector<std::shared_ptr<Simd::Motion::Meteor>>;
// Receives the index of the file being scanned and one meteor found in it, as
// the scan releases it (after it was queued); called on the run's thread, so
// it does its own locking.
using FileDetFoundFn =
    std::function<void(std::int32_t file_index, std::shared_ptr<Simd::Motion::Meteor> meteor)>;
// Receives the index of each file the run comes to, before it is scanned (a
// cancel ends the run before the next one); called on the run's thread.
using FileDetReachedFn = std::function<void(std::int32_t file_index)>;

// File name extensions scanned, in this order, compared byte for byte
// (".AVI" is not taken), for a folder's videos and for chosen files alike.
// The summary's line on the files left out names them in its text
// (NotScannedLine): change both together.
inline constexpr std::array<const char*, 3> kFileDetExtensions = {".avi", ".mp4", ".wmv"};
// The same extensions as a file dialog's filter lists them: "avi,mp4,wmv".
std::string FileDetDialogExtensions();
// The folder beside the input that receives the events by default.
inline constexpr const char* kFileDetOutputFolder = "tw";
// The camera name of file cameras whose template has none.
inline constexpr const char* kFileDetCameraName = "filedet";
// Camera plug-in types tried for scanning before the others, in this order.
inline constexpr std::array<const char*, 3> kPreferredScanTypes = {"OPENCV", "LIBAV", "GSTREAMER"};
// Capture devices cannot scan files, whatever their table offers.
inline constexpr const char* kDeviceCameraType = "V4L2";

// What a run uses besides its arguments: the program's globals in the
// program, objects of their own in tests.
struct FileDetServices {
    const CameraRegistry* cameras = nullptr;
    const DetectorRegistry* detectors = nullptr;  // may be null: built-in detector
    MeteorQueue* queue = nullptr;
    StationCfg station;
    std::mutex* storage_mutex = nullptr;
    std::unordered_map<int, CamStorageCfg>* storage = nullptr;  // under storage_mutex
    CameraMaskSnapshotStore* masks = nullptr;
    std::atomic<float>* progress = nullptr;
    std::atomic<bool>* cancel = nullptr;
};

// One run. With `input_folder` set, `files` are that folder's videos and the
// events go below the folder; otherwise below each file's own folder; a
// custom output folder that exists wins over both.
struct FileDetRequest {
    CamCfg cam_cfg;  // template: detection settings, plug-in type and options, mask, name
    std::vector<std::string> files;
    std::string input_folder;
    bool use_file_time = true;  // event times from the file's own start time only
    std::int64_t start = 0;     // Unix seconds, used when the file reports no start time
    bool custom_out = false;
    std::string outdir;
    FileDetFoundFn on_found;      // may be empty
    FileDetReachedFn on_reached;  // may be empty
    // The queued files, or the folder's, left out for their extension (file
    // names); the run ignores them, its summary names them.
    std::vector<std::string> not_scanned;
};

// Whether a scan takes the file: its extension is one of kFileDetExtensions.
bool HasScannedExtension(const std::string& path);

// The videos of a folder and its sub-folders: regular files (links to files
// count) with an accepted extension, all ".avi" files in walk order, then
// ".mp4", then ".wmv". Links to folders are not followed; the folders in
// `skip` (the run's output roots) are not entered; a folder that cannot be
// read is skipped with a warning. The other regular files met go, in walk
// order, to `not_scanned` when it is given.
std::vector<std::string> CollectVideoFiles(const std::string& folder,
                                           const std::vector<std::string>& skip,
                                           std::vector<std::string>* not_scanned = nullptr);

// The camera plug-in that scans a file of a camera of `type`: the first of
// `type`, "OPENCV", "LIBAV", "GSTREAMER" and then every registered type in
// name order that has file scanning and is not the capture-device type; null
// when none has.
const CameraRegistry::Entry* ChooseFileScanPlugin(const CameraRegistry& cameras,
                                                  const std::string& type);

// The existing custom output folder, lexically normalised, or empty when
// `custom_out` is off, `outdir` is empty or is not a folder.
std::string FileDetCustomOutput(bool custom_out, const std::string& outdir);

// Where the events of `file` go: the custom folder when given, else "tw" in
// the input folder when there is one, else "tw" beside the file.
std::string FileDetOutputRoot(const std::string& custom_output, const std::string& input_folder,
                              const std::string& file);

// The folders a walk of `input_folder` must not enter: its default output
// root and the custom output folder.
std::vector<std::string> FileDetOutputRoots(const std::string& input_folder,
                                            const std::string& custom_output);

// A detection mask that can be published: grey, with pixels, a size and a
// stride of at least its width, and rows that fit the address space.
bool IsPublishableMask(std::size_t width, std::size_t height, std::ptrdiff_t stride, bool gray8,
                       const void* data);

// One background run at a time, as the file-detection page keeps it.
class FileDetTask {
  public:
    FileDetTask() = default;
    FileDetTask(const FileDetTask&) = delete;
    FileDetTask& operator=(const FileDetTask&) = delete;
    // Waits for a run that still goes on.
    ~FileDetTask();

    // Starts RunFileDetection on a thread of its own (call only while no run
    // goes on); the progress reads 0 from here on.
    void Start(FileDetRequest request, FileDetServices services);
    // A run was started and has not ended yet.
    bool Running() const;
    // Asks a run to stop and returns once it has ended (at once without one).
    // A run clears its cancel flag when it begins, so the request is repeated
    // until the run has ended.
    void CancelAndWait();

  private:
    std::future<void> future_;
    std::atomic<bool>* cancel_ = nullptr;
};

// Scans the request's files one after another (see the head comment).
// Exceptions other than the scans' own reach the caller; the progress is 1.0
// afterwards in every case.
void RunFileDetection(FileDetRequest request, const FileDetServices& services);
