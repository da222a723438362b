/*
 * Scans video files for meteors one after another, each through a short-lived camera made from a
 * plugin that can scan files. FileDetTask runs RunFileDetection on its own thread; the caller
 * steers and watches it through the cancel and progress atomics. For each file the run stores the
 * output root under a negative camera id, chooses the plugin, builds the camera, publishes its
 * mask under the same id and then calls Detect. CollectVideoFiles is the separate folder walk that
 * gathers such files.
 */
#include "file_det.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "camera/cam_plugin.h"
#include "plugin_host/table_slots.h"

namespace fs = std::filesystem;

namespace {

bool IsSkippedFolder(const fs::path& folder, const std::vector<fs::path>& skip) {
    for (const fs::path& root : skip) {
        std::error_code ec;
        // Compares the folders themselves, not their spelling, so a relative path still matches. A
        // root that does not exist sets ec and matches nothing.
        if (fs::equivalent(folder, root, ec)) return true;
    }
    return false;
}

// What a folder walk found: the videos per accepted extension, and the
// other files.
struct WalkFound {
    std::array<std::vector<std::string>, kFileDetExtensions.size()> videos;
    std::vector<std::string> others;
};

void TakeFile(const fs::path& file, WalkFound& found) {
    const std::string extension = file.extension().string();
    for (std::size_t i = 0; i < kFileDetExtensions.size(); ++i) {
        if (extension == kFileDetExtensions[i]) {
            found.videos[i].push_back(file.string());
            return;
        }
    }
    found.others.push_back(file.string());
}

// Depth first, each folder's entries in the order the file system lists
// them, sub-folders entered where they are met.
void WalkFolder(const fs::path& folder, const std::vector<fs::path>& skip, WalkFound& found) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        spdlog::warn("FileDet: skipping folder {}: {}", folder.string(), ec.message());
        return;
    }
    // On a read error increment(ec) turns the iterator into the end iterator, which ends the loop
    // without throwing and leaves ec set for the warning below.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (entry.is_symlink(type_ec)) {
            // A link to a file counts as the file; links to folders are not
            // followed, so a link cannot lead the walk in circles.
            if (entry.is_regular_file(type_ec)) TakeFile(entry.path(), found);
        } else if (entry.is_directory(type_ec)) {
            // Only sub-folders are checked against the skip list; the folder the walk starts from
            // is read even when listed.
            if (!IsSkippedFolder(entry.path(), skip)) WalkFolder(entry.path(), skip, found);
        } else if (entry.is_regular_file(type_ec)) {
            TakeFile(entry.path(), found);
        }
    }
    if (ec) spdlog::warn("FileDet: stopped reading folder {}: {}", folder.string(), ec.message());
}

bool CanScanFiles(const CameraRegistry::Entry* entry) {
    return entry != nullptr && entry->type != kDeviceCameraType &&
           HasSlot(entry->api, &CamPluginApiV1::scan_file);
}

// Sets the progress to 1.0 however the run ends.
class ProgressDone {
  public:
    explicit ProgressDone(std::atomic<float>* progress) : progress_(progress) {}
    ~ProgressDone() { progress_->store(1.0f); }
    ProgressDone(const ProgressDone&) = delete;
    ProgressDone& operator=(const ProgressDone&) = delete;

  private:
    std::atomic<float>* progress_;
};

// Publishes the file camera's mask for the event consumer, or drops an
// earlier snapshot of the id when the camera has no usable mask.
void PublishFileCameraMask(const Cam& camera, CameraMaskSnapshotStore& masks,
                           const std::string& name) {
    const Cam::View& mask = camera.mask_view;
    const int id = camera.cam_cfg.id;
    if (mask.width == 0 && mask.height == 0 && mask.data == nullptr) {
        // Ids repeat from run to run, as the first file always gets -1, so an older snapshot would
        // otherwise stay under this file's id.
        masks.Erase(id);
        return;
    }
    if (!IsPublishableMask(mask.width, mask.height, mask.stride, mask.format == Cam::View::Gray8,
                           mask.data)) {
        masks.Erase(id);
        spdlog::warn("File camera '{}' mask is invalid", name);
        return;
    }
    if (!masks.PublishValid(id, mask, mask.width))
        spdlog::warn(
            "File camera '{}' mask snapshot publication failed; keeping the previous "
            "snapshot",
            name);
}

}  // namespace

std::string FileDetDialogExtensions() {
    std::string list;
    for (const char* extension : kFileDetExtensions) {
        if (!list.empty()) list += ',';
        list += extension + 1;  // without its dot
    }
    return list;
}

bool HasScannedExtension(const std::string& path) {
    const std::string extension = fs::path(path).extension().string();
    return std::any_of(kFileDetExtensions.begin(), kFileDetExtensions.end(),
                       [&extension](const char* accepted) { return extension == accepted; });
}

std::vector<std::string> CollectVideoFiles(const std::string& folder,
                                           const std::vector<std::string>& skip,
                                           std::vector<std::string>* not_scanned) {
    std::vector<fs::path> skip_paths(skip.begin(), skip.end());
    WalkFound found;
    WalkFolder(folder, skip_paths, found);
    std::vector<std::string> files;
    // All files of the first extension come before those of the second, whatever their folders.
    for (auto& group : found.videos) files.insert(files.end(), group.begin(), group.end());
    if (not_scanned != nullptr) *not_scanned = std::move(found.others);
    return files;
}

const CameraRegistry::Entry* ChooseFileScanPlugin(const CameraRegistry& cameras,
                                                  const std::string& type) {
    // The asked-for type wins, then kPreferredScanTypes in turn, then the first capable entry. The
    // result points into the registry, so the entry must stay there while it is used.
    if (!type.empty() && CanScanFiles(cameras.Get(type))) return cameras.Get(type);
    for (const char* preferred : kPreferredScanTypes) {
        if (CanScanFiles(cameras.Get(preferred))) return cameras.Get(preferred);
    }
    for (const auto& [name, entry] : cameras.entries) {
        if (CanScanFiles(&entry)) return &entry;
    }
    return nullptr;
}

std::string FileDetCustomOutput(bool custom_out, const std::string& outdir) {
    std::error_code ec;
    // is_directory gives false on an error too, so a missing folder leads to the default output
    // instead of an exception.
    if (!custom_out || outdir.empty() || !fs::is_directory(outdir, ec)) return {};
    return fs::path(outdir).lexically_normal().string();
}

std::string FileDetOutputRoot(const std::string& custom_output, const std::string& input_folder,
                              const std::string& file) {
    if (!custom_output.empty()) return custom_output;
    // For /v/a/x with input folder /v the root lies in /v; with no input folder it lies in /v/a,
    // beside the file.
    if (!input_folder.empty()) return (fs::path(input_folder) / kFileDetOutputFolder).string();
    return (fs::path(file).parent_path() / kFileDetOutputFolder).string();
}

std::vector<std::string> FileDetOutputRoots(const std::string& input_folder,
                                            const std::string& custom_output) {
    std::vector<std::string> roots = {(fs::path(input_folder) / kFileDetOutputFolder).string()};
    if (!custom_output.empty()) roots.push_back(custom_output);
    return roots;
}

bool IsPublishableMask(std::size_t width, std::size_t height, std::ptrdiff_t stride, bool gray8,
                       const void* data) {
    if (width == 0 || height == 0 || data == nullptr || !gray8) return false;
    if (stride < 1 || static_cast<std::size_t>(stride) < width) return false;
    if (height < 2) return true;
    const std::size_t rows = height - 1;
    const std::size_t step = static_cast<std::size_t>(stride);
    const std::size_t limit = std::numeric_limits<std::size_t>::max();
    // Tests rows * step + width against the limit by division, since the product itself could wrap
    // round. step is at least 1 because stride is not below width.
    if (rows > (limit - width) / step) return false;
    // The last row counts only its width: width 4, height 3 and stride 8 give 2 * 8 + 4 = 20
    // bytes, not 24.
    const std::size_t span = rows * step + width;
    return reinterpret_cast<std::uintptr_t>(data) <= limit - span;
}

void RunFileDetection(FileDetRequest request, const FileDetServices& services) {
    services.progress->store(0.0f);
    services.cancel->store(false);
    // Acts on the early return, on cancel and on an exception alike, so 1.0 does not show that
    // every file was scanned.
    const ProgressDone done(services.progress);

    const std::vector<std::string>& files = request.files;
    if (files.empty()) return;
    const std::string custom = FileDetCustomOutput(request.custom_out, request.outdir);
    const float span = 1.0f / static_cast<float>(files.size());
    const long start = static_cast<long>(request.start);
    const long* start_pointer = request.use_file_time ? nullptr : &start;
    const std::string camera_name =
        request.cam_cfg.name.empty() ? kFileDetCameraName : request.cam_cfg.name;

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (services.cancel->load()) break;
        if (request.on_reached) request.on_reached(static_cast<std::int32_t>(i));
        const std::string& file = files[i];
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;

        CamCfg file_camera = request.cam_cfg;
        // File 0 becomes -1 and file 1 becomes -2; the added 1 keeps id 0 out of use.
        file_camera.id = -static_cast<int>(i + 1);
        file_camera.device = file;
        {
            // Written before the camera exists, so its id has an output root when detection
            // begins. The lock covers this write alone and is not held during the scan.
            std::lock_guard<std::mutex> lock(*services.storage_mutex);
            (*services.storage)[file_camera.id] = {
                FileDetOutputRoot(custom, request.input_folder, file), camera_name, ""};
        }

        const float base = static_cast<float>(i) * span;
        const CameraRegistry::Entry* entry =
            ChooseFileScanPlugin(*services.cameras, file_camera.type);
        if (entry == nullptr) {
            spdlog::error("No camera plugin with file scanning support; cannot scan file {}", file);
            services.progress->store(base + span);
            continue;
        }
        // The chosen plugin may differ from the configured type, so the copy is changed to match;
        // request keeps the original for the next file's choice.
        file_camera.type = entry->type;
        auto camera = std::make_unique<CamPlugin>(file_camera, services.queue, services.station,
                                                  *entry, services.detectors);
        PublishFileCameraMask(*camera, *services.masks, request.cam_cfg.name);

        services.progress->store(base);
        std::atomic<float>* progress = services.progress;
        const auto report = [progress, base, span](float p) {
            // Also maps a NaN report to no progress.
            const float fraction = p > 0.0f ? std::min(p, 1.0f) : 0.0f;
            // With 4 files span is 0.25, so the third file half done gives 0.5 + 0.5 * 0.25 =
            // 0.625. The clamped fraction keeps a report within its file's share.
            progress->store(base + fraction * span);
        };
        if (request.on_found) {
            const auto index = static_cast<std::int32_t>(i);
            // request can be held by reference because the camera storing this callback is
            // destroyed before request is.
            camera->scan_found = [&request, index](const std::shared_ptr<Simd::Motion::Meteor>& m) {
                request.on_found(index, m);
            };
        }
        const std::size_t found =
            camera->Detect(true, report, services.cancel, start_pointer).size();
        spdlog::trace("{} meteors found in {}", found, file);

        services.progress->store(base + span);
        camera.reset();
        if (services.cancel->load()) break;
    }
}

FileDetTask::~FileDetTask() {
    // Waits without cancelling, so it can last as long as the files left; CancelAndWait first ends
    // it sooner. The worker uses the pointers in services, so their targets must outlive this
    // wait.
    if (future_.valid()) future_.wait();
}

void FileDetTask::Start(FileDetRequest request, FileDetServices services) {
    cancel_ = services.cancel;
    services.progress->store(0.0f);
    // Call Start only while Running() is false: the new run begins before the assignment, which
    // then blocks until the old run ends, and the two would overlap.
    future_ = std::async(std::launch::async,
                         [request = std::move(request), services = std::move(services)] {
                             RunFileDetection(request, services);
                         });
}

bool FileDetTask::Running() const {
    // Polls without blocking and is false before the first Start. A run that ended in an exception
    // counts as ready too; the exception stays in the future, as nothing here calls get.
    return future_.valid() &&
           future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void FileDetTask::CancelAndWait() {
    constexpr auto kRepeat = std::chrono::milliseconds(20);
    while (future_.valid() &&
           future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Set again every 20 ms because RunFileDetection clears the flag when it starts: a cancel
        // stored just after Start could be wiped by the worker, and a single store would then let
        // the whole scan run on.
        cancel_->store(true);
        future_.wait_for(kRepeat);
    }
}
