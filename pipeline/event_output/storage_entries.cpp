/*
 * Defines two per-camera storage maps and the mutex that guards both.
 */
#include "storage_entries.h"

std::mutex storage_mtx;
std::unordered_map<int, CamStorageCfg> live_storage;
std::unordered_map<int, CamStorageCfg> filedet_storage;
