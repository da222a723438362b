// Finds, checks and loads the plug-in libraries of one folder and keeps the
// accepted ones loaded, each registered by type in its category's registry.
#pragma once

#include <string>
#include <vector>

#include "dyn_lib.h"
#include "plugin_descriptor.h"
#include "plugin_registry.h"

class PluginManager {
  public:
    struct PluginHandle {
        DynLib lib;
        std::string category;
        std::string type;
    };

    PluginManager() = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;
    // Registries go first (solvers back to cameras), then the errors, then
    // the libraries are closed in the order they were accepted.
    ~PluginManager();

    // The folder of the running executable.
    static std::string DefaultPluginDir();

    // Loads every "<prefix>*.so" file directly in `dir` or in one of its
    // direct sub-folders, in byte order of the full paths. A missing folder
    // loads nothing; an unreadable folder is recorded as a rejection.
    void LoadDir(const std::string& dir);

    // Loads one file; every failure becomes a recorded rejection, never an
    // exception.
    void LoadFile(const std::string& path);

    // The getter handshake, table checks and registration of one category.
    // `getter` is the category's exported getter. Instantiated for the six
    // table and registry pairs.
    template <typename Table, typename Registry>
    bool LoadV1Table(void* getter, PluginDescriptor descriptor, Registry& registry);

    // Logs "Plugin load rejected: <path>: <message>" and keeps the text.
    void RecordError(const std::string& path, const std::string& message);

    std::vector<PluginHandle> handles;  // in acceptance order
    std::vector<std::string> errors;    // in rejection order
    CameraRegistry cameras;
    ClassifierRegistry classifiers;
    DetectorRegistry detectors;
    VideoExporterRegistry video_exporters;
    VideoReaderRegistry video_readers;
    DidUvuSolverRegistry diduvu_solvers;

  private:
    // Looks up the category's getter in `lib` and runs LoadV1Table.
    template <typename Table, typename Registry>
    bool LoadCategory(const DynLib& lib, const char* getter_name, PluginDescriptor descriptor,
                      Registry& registry);
};

// The program's one manager, defined by the application shell.
extern PluginManager g_pluginMgr;
