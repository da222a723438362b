// FileDet over the program's globals.
#include "file_det_program.h"

#include <filesystem>
#include <mutex>

#include "app/shell_globals.h"
#include "file_det.h"

// Assembles a file detection from the program's globals. The services hold pointers to the live
// queue, storage table, masks and cancel flag, while the station settings are copied, so a later
// change to cfg does not reach the run. FileDet settles the list of files in a request and passes
// both to RunFileDetection.
FileDetServices ProgramFileDetServices() {
    FileDetServices services;
    services.cameras = &g_pluginMgr.cameras;
    services.detectors = &g_pluginMgr.detectors;
    services.queue = &meteorQueue;
    {
        std::lock_guard<std::mutex> lock(cfg_mtx);
        services.station = cfg.station;
    }
    services.storage_mutex = &storage_mtx;
    services.storage = &filedet_storage;
    services.masks = &camMasks;
    services.progress = &det_pg;
    services.cancel = &det_cancel;
    return services;
}

void FileDet(CamCfg cam_cfg, std::vector<std::string> files, bool use_file_time, std::int64_t start,
             bool custom_out, std::string outdir, FileDetFoundFn on_found) {
    FileDetRequest request;
    request.cam_cfg = std::move(cam_cfg);
    request.use_file_time = use_file_time;
    request.start = start;
    request.custom_out = custom_out;
    request.outdir = std::move(outdir);
    request.on_found = std::move(on_found);
    std::error_code ec;
    // With the error_code a path that cannot be examined counts as no folder instead of throwing.
    // Two or more paths go on unchanged, without a walk.
    if (files.size() == 1 && std::filesystem::is_directory(files.front(), ec)) {
        request.input_folder = files.front();
        request.files = CollectVideoFiles(
            request.input_folder,
            FileDetOutputRoots(request.input_folder,
                               FileDetCustomOutput(request.custom_out, request.outdir)));
    } else {
        request.files = std::move(files);
    }
    RunFileDetection(std::move(request), ProgramFileDetServices());
}
