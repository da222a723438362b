/*
 * Loads a model into a classifier plug-in through its function table and turns an image region
 * into class results in image pixels. SetBackend picks the plug-in, or LoadAny tries the
 * registered ones in turn; loading then creates the context when there is none, decrypts the model
 * where needed and passes the settings on as JSON text. Detect needs a successful load: it
 * prepares the network input, runs the plug-in and maps the boxes back. The mutex guards the
 * context, the plug-in pointer, the loaded flag and the network size, which a load may change and
 * later crops depend on.
 */
#include "classifier.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "model_file.h"
#include "plugin_error_text.h"

namespace {

using nlohmann::json;

// The part of the file name from its last dot; empty without a dot.
std::string Extension(const std::string& path) {
    // The directory part is removed first, so a dot in a folder name does not count:
    // "models.v2/net" has no extension.
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string LowerCase(std::string text) {
    // The character goes in as unsigned because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Cuts as many characters as the extension has, so "a/net.param" with ".bin" becomes "a/net.bin".
// A path without an extension just gets the new one appended.
std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    return path.substr(0, path.size() - Extension(path).size()) + extension;
}

// The file names an NCNN plug-in needs beside the model it is given.
void AddNcnnPaths(const std::string& path, json& options) {
    // Paths the caller already gave are kept. From "net.param" come that path itself and
    // "net.bin"; from "net" come "net.param" and "net.bin". Another extension adds neither key.
    const std::string extension = Extension(path);
    if (!options.contains("param_path")) {
        if (extension == ".param") options["param_path"] = path;
        if (extension == ".bin") options["param_path"] = ReplaceExtension(path, ".param");
        if (extension.empty()) options["param_path"] = path + ".param";
    }
    if (!options.contains("bin_path")) {
        if (extension == ".bin") options["bin_path"] = path;
        if (extension == ".param") options["bin_path"] = ReplaceExtension(path, ".bin");
        if (extension.empty()) options["bin_path"] = path + ".bin";
    }
}

// A box coordinate from the plug-in, truncated toward zero; values that are
// not finite count as 0 and huge ones are held to a range that converts.
long TruncateCoordinate(float value) {
    // Converting a float that is not finite or does not fit is undefined, so both cases are
    // handled before the cast. The limit of 1e9 fits even a 32-bit long; 12.9 becomes 12 and -0.5
    // becomes 0.
    if (!std::isfinite(value)) return 0;
    return static_cast<long>(std::clamp(value, -1e9f, 1e9f));
}

}  // namespace

bool BackendSupportsModelPath(const std::string& type, const std::string& model_path) {
    const std::string extension = LowerCase(Extension(model_path));
    if (type == "OPENCV_DNN") return extension == ".bin" || extension == ".onnx";
    if (type == "NCNN")
        return extension.empty() || extension == ".bin" || extension == ".enc" ||
               extension == ".param";
    return true;
}

Classifier::~Classifier() {
    // The context goes before the decrypted file that it may have been loaded from.
    std::lock_guard lock(mutex);
    DestroyContext();
    temp_model.Remove();
}

// The caller holds the mutex. The context must be destroyed through the plug-in that created it,
// so this has to run before `backend` changes. A second call does nothing, as the pointer is
// cleared.
void Classifier::DestroyContext() {
    if (ctx != nullptr && backend != nullptr && HasSlot(backend->api, &ClsPluginApiV1::destroy))
        backend->api.destroy(ctx);
    ctx = nullptr;
}

void Classifier::SetBackend(const ClassifierRegistry::Entry& entry) {
    std::lock_guard lock(mutex);
    DestroyContext();
    loaded = false;
    // Only the address is kept: the registry entry must outlive this object, whose destructor
    // still uses it, or last until another one is set.
    backend = &entry;
}

bool Classifier::LoadModel(const std::string& model_path, const std::string& options_json) {
    std::lock_guard lock(mutex);
    return LoadModelLocked(model_path, options_json);
}

bool Classifier::LoadModelLocked(const std::string& model_path, const std::string& options_json) {
    // Cleared before anything can fail, so after a failed load Detect refuses to run even if an
    // earlier model had loaded.
    loaded = false;
    if (backend == nullptr || !HasSlot(backend->api, &ClsPluginApiV1::create) ||
        !HasSlot(backend->api, &ClsPluginApiV1::load_model)) {
        spdlog::error("Classifier: no backend set");
        return false;
    }
    const ClsPluginApiV1& api = backend->api;
    const std::string& type = backend->type;
    if (!BackendSupportsModelPath(type, model_path)) {
        spdlog::debug("Classifier: backend '{}' does not support model '{}'", type, model_path);
        return false;
    }
    // The context is created on the first load after SetBackend and used again for later loads,
    // including after a failed one.
    if (ctx == nullptr) {
        ClsPluginCtx* created = nullptr;
        const int32_t status = api.create(&created);
        if (status != PLUGIN_STATUS_OK || created == nullptr) {
            // There is no usable context to ask at this point, so the error text is requested with
            // a null one.
            spdlog::error("Classifier: create failed for backend '{}' (status={}{})", type, status,
                          ErrorSuffix(LastPluginError(api, static_cast<ClsPluginCtx*>(nullptr))));
            // A plug-in may report failure and still hand out a context, which would leak if it
            // were not destroyed here.
            if (created != nullptr && HasSlot(api, &ClsPluginApiV1::destroy)) api.destroy(created);
            return false;
        }
        ctx = created;
    }

    // The third argument turns exceptions off; text that is not JSON, or is JSON but not an
    // object, counts as no options.
    json options = json::parse(options_json, nullptr, false);
    if (options.is_discarded() || !options.is_object()) options = json::object();

    std::string effective_path = model_path;
    // For types other than NCNN, a .bin model is taken as encrypted unless the options name a
    // param or bin path. For NCNN, .bin is one half of a pair of files and is passed on as it is.
    const bool encrypted = Extension(model_path) == ".bin" && type != "NCNN" &&
                           !options.contains("param_path") && !options.contains("bin_path");
    if (encrypted) {
        try {
            // The plug-in is given a path, not bytes, so the decrypted model has to exist as a
            // file.
            effective_path = temp_model.Write(model_path, DecryptModelFile(model_path));
        } catch (const std::exception& e) {
            spdlog::error("Classifier: decrypt failed: {}", e.what());
            return false;
        }
    }
    // Replaces any model_path from the caller's options, so the plug-in sees the decrypted file
    // where there is one.
    options["model_path"] = effective_path;
    if (type == "NCNN") AddNcnnPaths(effective_path, options);

    // Without a net_size the plug-in is told the current one. A given integer from 1 to 2147483647
    // becomes the current one, so that later crops are made in the size the plug-in was told.
    const auto given_size = options.find("net_size");
    if (given_size == options.end()) {
        options["net_size"] = net_size;
    } else if (given_size->is_number_integer()) {
        // An unsigned value is compared as unsigned, since one above the int64_t range would
        // change its value in the conversion. 4294967296 fails the test and leaves net_size alone.
        const bool fits = given_size->is_number_unsigned()
                              ? given_size->get<uint64_t>() <= std::numeric_limits<int32_t>::max()
                              : given_size->get<int64_t>() <= std::numeric_limits<int32_t>::max();
        if (fits && given_size->get<int64_t>() > 0) net_size = given_size->get<int32_t>();
    }

    // With the replace handler, bytes in a path that are not valid UTF-8 are substituted; the
    // default handler would throw.
    const std::string text = options.dump(-1, ' ', false, json::error_handler_t::replace);
    const int32_t status = api.load_model(ctx, text.c_str());
    if (status != PLUGIN_STATUS_OK) {
        spdlog::error("Classifier: load_model failed for backend '{}' model '{}' (status={}{})",
                      type, model_path, status, ErrorSuffix(LastPluginError(api, ctx)));
        return false;
    }
    loaded = true;
    return true;
}

// Holds no lock itself, because SetBackend and LoadModel take the mutex and std::mutex cannot be
// locked twice by one thread. When every attempt fails, the last plug-in tried stays set with no
// model loaded.
bool Classifier::LoadAny(const ClassifierRegistry& registry, const std::string& model_path,
                         const std::string& options_json, std::string* chosen_type) {
    if (chosen_type != nullptr) chosen_type->clear();
    for (const auto& [type, entry] : registry.entries) {
        // Checked before SetBackend, so a path that no type accepts leaves a model loaded earlier
        // in place.
        if (!BackendSupportsModelPath(type, model_path)) {
            spdlog::debug("Classifier: backend {} skipped for model {}", type, model_path);
            continue;
        }
        SetBackend(entry);
        if (LoadModel(model_path, options_json)) {
            if (chosen_type != nullptr) *chosen_type = type;
            return true;
        }
        spdlog::debug("Classifier: backend {} rejected model {}", type, model_path);
    }
    return false;
}

bool Classifier::Prepare(const View& image, const Rect& box, View& roi, View& net) {
    std::lock_guard lock(mutex);
    const PreparedROI prepared = PrepareROIForNetSize(image, box, net_size, roi, net);
    // A failed preparation leaves all four edges at 0, which this test turns into false.
    return prepared.left < prepared.right && prepared.top < prepared.bottom && net.data != nullptr;
}

Classifier::PreparedROI Classifier::PrepareROI(const View& image, const Rect& box, View& roi,
                                               View& net) {
    std::lock_guard lock(mutex);
    return PrepareROIForNetSize(image, box, net_size, roi, net);
}

bool Classifier::Detect(const View& image, const Rect& box, std::vector<Output>& outputs, View& roi,
                        View& net) {
    std::lock_guard lock(mutex);
    if (!loaded || backend == nullptr || !HasSlot(backend->api, &ClsPluginApiV1::detect) ||
        ctx == nullptr)
        return false;
    const PreparedROI prepared = PrepareROIForNetSize(image, box, net_size, roi, net);
    if (net.data == nullptr) return false;

    // The plug-in fills this with a pointer and a count; the items are copied into `outputs` while
    // the lock is still held.
    ClsResult result{};
    const int32_t status = backend->api.detect(ctx, net.data, net_size, net_size,
                                               static_cast<int32_t>(net.stride), &result);
    if (status != PLUGIN_STATUS_OK) {
        spdlog::error("Classifier: detect failed for backend '{}' (status={}{})", backend->type,
                      status, ErrorSuffix(LastPluginError(backend->api, ctx)));
        return false;
    }
    // No detections is also false, and `outputs` keeps its old contents, since it is cleared only
    // after this point.
    if (result.items == nullptr || result.count <= 0) return false;

    outputs.clear();
    for (int32_t i = 0; i < result.count; ++i) {
        const ClsDetection& detection = result.items[i];
        outputs.push_back(Output{
            detection.class_id, detection.score,
            Rect(TruncateCoordinate(detection.left), TruncateCoordinate(detection.top),
                 TruncateCoordinate(detection.right), TruncateCoordinate(detection.bottom))});
    }
    // The boxes are still in network pixels here; the crop, scale and padding from this same
    // preparation turn them into image pixels.
    MapToOriginal(outputs, prepared, static_cast<int>(image.width), static_cast<int>(image.height));
    return !outputs.empty();
}

bool Classifier::IsLoaded() {
    std::lock_guard lock(mutex);
    return loaded;
}

int32_t Classifier::NetSize() {
    std::lock_guard lock(mutex);
    return net_size;
}

// Returns a copy made under the lock, so it stays valid when the plug-in is switched.
std::string Classifier::BackendType() {
    std::lock_guard lock(mutex);
    return backend != nullptr ? backend->type : std::string();
}
