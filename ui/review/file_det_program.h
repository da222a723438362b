// File detection wired to the program: its plug-ins, meteor queue, storage
// table, mask store, progress (det_pg) and cancel request (det_cancel).
#pragma once

#include "file_det.h"

// The services of a run over the program's globals; copies the station
// settings under cfg_mtx, so any thread may call it.
FileDetServices ProgramFileDetServices();

// A run over the program's globals. A single folder in `files` is walked
// first, and the events then go below that folder.
void FileDet(CamCfg cam_cfg, std::vector<std::string> files, bool use_file_time, std::int64_t start,
             bool custom_out, std::string outdir, FileDetFoundFn on_found);
