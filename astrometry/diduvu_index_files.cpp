/*
 * Collects the index files of one folder and opens them into a bundle, which frees them when it is
 * destroyed. A file that fails to load is skipped, so the bundle may hold fewer indexes than the
 * folder has files.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "diduvu_blind_solve.h"

IndexBundle::~IndexBundle() {
    for (index_t* index : indexes_) index_free(index);
}

IndexBundle LoadIndexBundle(const std::string& index_dir) {
    namespace fs = std::filesystem;
    IndexBundle bundle;
    std::error_code error;
    // A missing folder gives an empty bundle; the error_code overload keeps this test from
    // throwing.
    if (index_dir.empty() || !fs::is_directory(index_dir, error)) return bundle;

    std::vector<std::string> paths;
    for (const fs::directory_entry& entry : fs::directory_iterator(index_dir)) {
        // status() follows links, so a link to a folder is a folder too.
        std::error_code statusError;
        if (fs::is_directory(entry.status(statusError))) continue;
        if (entry.path().extension() != ".fits") continue;
        const std::string path = entry.path().string();
        if (index_is_file_index(path.c_str())) paths.push_back(path);
    }
    // Directory iteration has no set order; sorting makes the load order repeatable, last path
    // first.
    std::sort(paths.begin(), paths.end());
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        index_t* index = index_load(it->c_str(), INDEX_ONLY_LOAD_METADATA, nullptr);
        if (index == nullptr) continue;
        bundle.Add(index);
        spdlog::info("[AutoSolve] loaded index: {} (scale {:.1f}-{:.1f}\")", *it,
                     index->index_scale_lower, index->index_scale_upper);
    }
    return bundle;
}
