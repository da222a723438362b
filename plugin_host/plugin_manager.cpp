/*
 * Searches a folder for plug-in libraries and registers the function table of each one that passes
 * the checks. LoadDir gathers and sorts the paths, LoadFile reads the descriptor and picks the
 * category, and LoadV1Table does the handshake, validation and registration. A library moves into
 * handles only after its table is registered; a failure on the way goes through RecordError and
 * leaves the other files unaffected. Registered tables point into library code, so a library has
 * to stay loaded for as long as its entry exists.
 */
#include "plugin_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "api_validation.h"
#include "executable_directory.h"
#include "plugin_options.h"

namespace {

// The table size from which a plug-in's option schema is read: the whole
// table as the interface first laid it out. The camera table later grew by
// two optional slots; a camera plug-in built before them keeps its schema.
template <typename Table>
constexpr std::size_t SchemaTableBytes() {
    return sizeof(Table);
}
template <>
constexpr std::size_t SchemaTableBytes<CamPluginApiV1>() {
    // The offset of the first later slot equals the size of the table before it grew, so a camera
    // plug-in reporting that older size still meets the test in LoadV1Table.
    return offsetof(CamPluginApiV1, get_capture_state);
}

namespace fs = std::filesystem;

constexpr const char* kDynLibExt = ".so";
// Matched with case at the start of the file name. A new category needs its prefix here, with the
// array size raised, as well as a branch in LoadFile and an instantiation at the end.
constexpr std::array<std::string_view, 6> kFilePrefixes = {"cam_",     "cls_",  "det_",
                                                           "sfsolve_", "vexp_", "vreader_"};

// The log callback every plug-in receives. Plug-in texts are written
// verbatim, never used as a format; out-of-range levels are clamped.
void HostLog(void* /*user*/, std::int32_t level, const char* text) {
    if (!text) return;
    const auto clamped = std::clamp<std::int32_t>(level, PLUGIN_LOG_TRACE, PLUGIN_LOG_CRITICAL);
    // The cast relies on the PLUGIN_LOG_ levels having the same numbers as spdlog's levels.
    spdlog::log(static_cast<spdlog::level::level_enum>(clamped), "{}", text);
}

bool IsCandidate(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return false;  // follows links; broken links fail
    const fs::path& path = entry.path();
    // Only the last extension counts, so "cam_x.so" passes while "cam_x.so.1" has the extension
    // ".1" and is left out.
    if (path.extension() != kDynLibExt) return false;
    const std::string name = path.filename().string();
    return std::any_of(kFilePrefixes.begin(), kFilePrefixes.end(), [&](std::string_view prefix) {
        // A name shorter than the prefix simply compares unequal.
        return name.compare(0, prefix.size(), prefix) == 0;
    });
}

}  // namespace

PluginManager::~PluginManager() {
    // Entries hold function pointers into the libraries, so they are dropped while the code behind
    // them is still loaded.
    diduvu_solvers.entries.clear();
    video_readers.entries.clear();
    video_exporters.entries.clear();
    detectors.entries.clear();
    classifiers.entries.clear();
    cameras.entries.clear();
    errors.clear();
    // Assigning an empty DynLib closes each library here, one by one from the front; the vector's
    // own destructor would not promise an order.
    for (PluginHandle& handle : handles) handle.lib = DynLib();
}

std::string PluginManager::DefaultPluginDir() {
    return tw::ExecutableDirectory().string();
}

void PluginManager::LoadDir(const std::string& dir) {
    std::error_code ec;
    // A path that can't be examined also gives false here, so it ends in the debug line and not in
    // a recorded error.
    if (!fs::is_directory(dir, ec)) {
        spdlog::debug("Plugin dir not found: {}", dir);
        return;
    }

    std::vector<std::string> candidates;
    // Collects the candidates among one folder's entries; folders found there
    // are handed to `on_folder`. A folder that cannot be read is recorded and
    // skipped, so one bad sub-folder does not stop the start-up.
    auto walk = [&](const fs::path& folder, auto&& on_folder) {
        std::error_code walk_error;
        fs::directory_iterator it(folder, walk_error);
        // Both the constructor and increment report through walk_error instead of throwing. A
        // failure midway ends the loop, and candidates found before it are kept.
        for (; !walk_error && it != fs::directory_iterator(); it.increment(walk_error)) {
            std::error_code type_error;
            // Tested before the file name, so a folder called "cam_x.so" is walked and not loaded.
            // Links to folders are followed.
            if (it->is_directory(type_error)) {
                on_folder(it->path());
            } else if (IsCandidate(*it)) {
                candidates.push_back(it->path().string());
            }
        }
        if (walk_error)
            RecordError(folder.string(), "cannot read directory: " + walk_error.message());
    };
    walk(dir, [&](const fs::path& sub_folder) { walk(sub_folder, [](const fs::path&) {}); });

    // Directory order is unspecified, and the first plug-in of a type wins over later ones.
    // Sorting makes the winner the same on each start.
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& path : candidates) LoadFile(path);
}

void PluginManager::LoadFile(const std::string& path) {
    try {
        DynLib lib = DynLib::Load(path);
        const auto plugin_info = reinterpret_cast<PluginInfoFn>(lib.Symbol("plugin_info"));
        if (!plugin_info) return RecordError(path, "missing plugin_info symbol");
        const char* info = plugin_info();
        if (!info) return RecordError(path, "plugin_info() returned null");

        PluginDescriptor descriptor;
        std::string problem;
        if (!ParsePluginDescriptor(info, &descriptor, &problem)) return RecordError(path, problem);
        // Parsing replaced the whole descriptor and left path empty. It is set now because later
        // steps read it for their error texts.
        descriptor.path = path;
        // Checked before the category's getter is looked up, so a plug-in of another major is
        // never asked to fill a table whose layout may differ.
        problem = CheckHostApiVersion(descriptor);
        if (!problem.empty()) return RecordError(path, problem);

        // Copied because the descriptor is moved away below, while the handle and the log line
        // still need both texts.
        const std::string category = descriptor.category;
        const std::string type = descriptor.type;
        bool accepted = false;
        if (category == "camera") {
            accepted = LoadCategory<CamPluginApiV1>(lib, "cam_plugin_get_api_v1",
                                                    std::move(descriptor), cameras);
        } else if (category == "classifier") {
            accepted = LoadCategory<ClsPluginApiV1>(lib, "cls_plugin_get_api_v1",
                                                    std::move(descriptor), classifiers);
        } else if (category == "detector") {
            accepted = LoadCategory<DetPluginApiV1>(lib, "det_plugin_get_api_v1",
                                                    std::move(descriptor), detectors);
        } else if (category == "video_exporter") {
            accepted = LoadCategory<VexpPluginApiV1>(lib, "vexp_plugin_get_api_v1",
                                                     std::move(descriptor), video_exporters);
        } else if (category == "video_reader") {
            accepted = LoadCategory<VReaderPluginApiV1>(lib, "vreader_plugin_get_api_v1",
                                                        std::move(descriptor), video_readers);
        } else if (category == "diduvu_solver") {
            accepted = LoadCategory<SfsolvePluginApiV1>(lib, "sfsolve_plugin_get_api_v1",
                                                        std::move(descriptor), diduvu_solvers);
        } else {
            return RecordError(path, "unknown category '" + category + "'");
        }
        // The reason has been recorded further down, and lib is given up on return since nothing
        // registered refers to it.
        if (!accepted) return;
        // Moving lib out of this function keeps the library loaded; the registry already holds
        // pointers into it.
        handles.push_back(PluginHandle{std::move(lib), category, type});
        spdlog::info("Loaded plugin [{}]: {}", category, type);
    } catch (const std::exception& e) {
        RecordError(path, e.what());
    }
}

template <typename Table, typename Registry>
bool PluginManager::LoadCategory(const DynLib& lib, const char* getter_name,
                                 PluginDescriptor descriptor, Registry& registry) {
    void* getter = lib.Symbol(getter_name);
    if (!getter) {
        RecordError(descriptor.path, std::string("missing required symbol: ") + getter_name);
        return false;
    }
    return LoadV1Table<Table>(getter, std::move(descriptor), registry);
}

template <typename Table, typename Registry>
bool PluginManager::LoadV1Table(void* getter, PluginDescriptor descriptor, Registry& registry) {
    using Getter = std::int32_t (*)(std::uint32_t, Table*);
    // Zeroed first, so a slot that an older plug-in doesn't know stays null. struct_size tells the
    // getter how much room it has.
    Table offered{};
    offered.struct_size = sizeof(Table);
    const std::int32_t status = reinterpret_cast<Getter>(getter)(PLUGIN_HOST_API_MINOR, &offered);
    if (status != PLUGIN_STATUS_OK) {
        // Shown as unsigned, so a status of -1 reads 4294967295.
        RecordError(descriptor.path, "api getter failed with status " +
                                         std::to_string(static_cast<std::uint32_t>(status)));
        return false;
    }

    // Keep only what both sides know; struct_size stays as the plug-in said.
    Table api{};
    // The smaller size wins. For the 88-byte exporter table, a plug-in reporting 80 loses the last
    // slot, which stays null, and one reporting 96 is cut at 88, so the copy never runs past
    // either table.
    std::memcpy(static_cast<void*>(&api), &offered,
                std::min<std::size_t>(offered.struct_size, sizeof(Table)));
    // A plug-in of minor 0 gets no option schema, whatever its slot holds.
    if (api.api_minor == 0) api.describe_options = nullptr;

    // Comes before the first call through the table, which is set_log just below.
    const std::string problem = ValidateApiV1(api);
    if (!problem.empty()) {
        RecordError(descriptor.path, problem);
        return false;
    }
    // Installed before the schema is read, so the plug-in can already log from describe_options.
    // HostLog ignores its user pointer, hence null.
    api.set_log(&HostLog, nullptr);
    if (api.struct_size >= SchemaTableBytes<Table>() && api.describe_options) {
        descriptor.options = CopyPluginOptions(api.describe_options);
    }

    // Copied before the descriptor moves into the entry, since registration and the duplicate
    // message need them afterwards.
    const std::string type = descriptor.type;
    const std::string path = descriptor.path;
    typename Registry::Entry entry{type, std::move(descriptor), api};
    if (!registry.Register(type, std::move(entry))) {
        // The earlier entry stays in place; it is looked up only to name its file in the message.
        const auto* first = registry.Get(type);
        RecordError(path, "duplicate type '" + type + "' already registered from " +
                              (first ? first->descriptor.path : std::string("<unknown>")));
        return false;
    }
    return true;
}

void PluginManager::RecordError(const std::string& path, const std::string& message) {
    std::string text = path + ": " + message;
    spdlog::warn("Plugin load rejected: {}", text);
    errors.push_back(std::move(text));
}

// The template body lives in this file, so code elsewhere can link only against the pairs listed
// here. LoadCategory is private and used only above, so it needs no such lines.
template bool PluginManager::LoadV1Table<CamPluginApiV1>(void*, PluginDescriptor, CameraRegistry&);
template bool PluginManager::LoadV1Table<ClsPluginApiV1>(void*, PluginDescriptor,
                                                         ClassifierRegistry&);
template bool PluginManager::LoadV1Table<DetPluginApiV1>(void*, PluginDescriptor,
                                                         DetectorRegistry&);
template bool PluginManager::LoadV1Table<VexpPluginApiV1>(void*, PluginDescriptor,
                                                          VideoExporterRegistry&);
template bool PluginManager::LoadV1Table<VReaderPluginApiV1>(void*, PluginDescriptor,
                                                             VideoReaderRegistry&);
template bool PluginManager::LoadV1Table<SfsolvePluginApiV1>(void*, PluginDescriptor,
                                                             DidUvuSolverRegistry&);
