/*
 * Drives a video export plug-in through its C function table, one event at a time. SetBackend
 * chooses the table, Configure creates the context on first use and passes the options, and only
 * then do BeginEvent, WriteFrame and EndEvent reach the plug-in. The table pointer, the context
 * and the configured flag are the shared state; Ready() is true when all three are in place.
 */
#include "video_exporter.h"

#include <spdlog/spdlog.h>

#include "plugin_error_text.h"

namespace {

constexpr const char* kNotReady = "video exporter not ready";

}  // namespace

VideoExporter::~VideoExporter() {
    DestroyContext();
}

void VideoExporter::DestroyContext() {
    // The context belongs to the table that created it, so it must be released before `backend`
    // changes.
    if (ctx != nullptr && backend != nullptr && HasSlot(backend->api, &VexpPluginApiV1::destroy))
        backend->api.destroy(ctx);
    ctx = nullptr;
}

// Keeps the address of the entry, not a copy, so the entry must outlive its use here. The new
// back-end needs a Configure call before it is ready.
void VideoExporter::SetBackend(const VideoExporterRegistry::Entry& entry) {
    DestroyContext();
    configured = false;
    backend = &entry;
}

bool VideoExporter::Configure(const std::string& options_json) {
    // Cleared first, so any failure below leaves the exporter not ready even if it was configured
    // before.
    configured = false;
    if (backend == nullptr || !HasSlot(backend->api, &VexpPluginApiV1::create) ||
        !HasSlot(backend->api, &VexpPluginApiV1::configure)) {
        spdlog::error("VideoExporter: no backend set");
        return false;
    }
    const VexpPluginApiV1& api = backend->api;
    // A context from an earlier call is reused, also after a failed configure, so a retry does not
    // create a second one.
    if (ctx == nullptr) {
        VexpPluginCtx* created = nullptr;
        const int32_t status = api.create(&created);
        if (status != PLUGIN_STATUS_OK || created == nullptr) {
            // The error text is read before the context it may belong to is destroyed.
            spdlog::error("VideoExporter: create failed: {}", LastPluginError(api, created));
            if (created != nullptr && HasSlot(api, &VexpPluginApiV1::destroy)) api.destroy(created);
            return false;
        }
        ctx = created;
    }
    configured = api.configure(ctx, options_json.c_str()) == 0;
    if (!configured)
        spdlog::error("VideoExporter: configure failed: {}", LastPluginError(api, ctx));
    return configured;
}

std::string VideoExporter::LastError() const {
    return backend != nullptr ? LastPluginError(backend->api, ctx) : "";
}

bool VideoExporter::Ready() const {
    return configured && backend != nullptr && ctx != nullptr;
}

// Uses `backend` without a null test, so it may be called only after Ready() has succeeded.
std::string VideoExporter::ContextError() const {
    return LastPluginError(backend->api, ctx);
}

bool VideoExporter::BeginEvent(const BeginRequest& request, Result* result) {
    if (!Ready() || !HasSlot(backend->api, &VexpPluginApiV1::begin_event)) {
        if (result != nullptr) result->error = kNotReady;
        return false;
    }
    VexpBeginInfo info{};
    // Points into `request`, which outlives the call below.
    info.stem = request.stem.c_str();
    info.fps = request.fps;
    info.width = request.width;
    info.height = request.height;
    info.color = request.color;
    info.camera_id = request.camera_id;
    info.event_id = request.event_id;
    info.event_time = request.event_time;
    VexpResult record{};
    const int32_t status = backend->api.begin_event(ctx, &info, &record);
    FillResult(&record, result);
    // The error in the plug-in's own record wins; the context's last error only fills an empty
    // one.
    if (status != PLUGIN_STATUS_OK && result != nullptr && result->error.empty())
        result->error = ContextError();
    return status == PLUGIN_STATUS_OK;
}

// Has no result to fill; after a false return the plug-in's reason can be fetched with
// LastError().
bool VideoExporter::WriteFrame(const Frame& frame) {
    if (!Ready() || !HasSlot(backend->api, &VexpPluginApiV1::write_frame)) return false;
    VexpFrame record{};
    record.data = frame.data;
    record.stride = frame.stride;
    record.time = frame.time;
    return backend->api.write_frame(ctx, &record) == 0;
}

bool VideoExporter::EndEvent(Result* result) {
    if (!Ready() || !HasSlot(backend->api, &VexpPluginApiV1::end_event)) {
        if (result != nullptr) result->error = kNotReady;
        return false;
    }
    VexpResult record{};
    const int32_t status = backend->api.end_event(ctx, &record);
    FillResult(&record, result);
    if (status != PLUGIN_STATUS_OK && result != nullptr && result->error.empty())
        result->error = ContextError();
    return status == PLUGIN_STATUS_OK;
}

// Does not ask for `configured`, so an open event can still be aborted after a later Configure has
// failed.
void VideoExporter::AbortEvent() {
    if (backend != nullptr && ctx != nullptr &&
        HasSlot(backend->api, &VexpPluginApiV1::abort_event))
        backend->api.abort_event(ctx);
}

// Copies the record's texts into strings, so the result does not depend on the plug-in's memory
// afterwards. Null texts become empty, which is what lets the callers detect a missing error.
void VideoExporter::FillResult(const VexpResult* record, Result* result) {
    if (result == nullptr) return;
    if (record == nullptr) {
        *result = Result{};
        return;
    }
    result->path = PluginText(record->path);
    result->detail = PluginText(record->detail);
    result->error = PluginText(record->error);
}
