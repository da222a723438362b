// Entry points and function table of the FFmpeg video-reader plug-in.
#include <cstdint>
#include <cstring>
#include <new>

#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugin_host/plugin_api/vreader_plugin_api.h"
#include "plugins/avstream_common/ffmpeg_logging.h"
#include "reader_context.h"
#include "video_reader.h"

namespace {

using tarnwatch::plugin::GuardOperation;
using tarnwatch::plugin::PluginErrorState;

// The api_minor in this text is written by hand, while BuildTable takes its own from
// PLUGIN_HOST_API_MINOR, so a change of the interface version has to be made here separately.
constexpr char kPluginInfo[] =
    R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})";

// Used where no context can hold the text: V1GetLastError reads it back through CreateError when
// it is called with a null context.
std::int32_t FailCreate(std::uint32_t status, const char* text) {
    return static_cast<std::int32_t>(PluginErrorState::FailCreate(status, text));
}

// The reader keeps its own error text and last status per context.
auto RecordIn(VReaderPluginCtx* ctx) {
    // Captures the pointer itself, so the recorder may outlive this call but must not run once the
    // context is deleted. It returns the status it stored, which lets a caller record and return
    // in one statement.
    return [ctx](std::uint32_t status, const char* text) {
        ctx->error_text = text;
        ctx->last_status = static_cast<std::int32_t>(status);
        return ctx->last_status;
    };
}

// The reader never logs.
void V1SetLog(PluginLogCallback, void*) {}

std::int32_t V1Create(VReaderPluginCtx** out) {
    return GuardOperation(
        FailCreate, "unknown libav reader create exception", [&]() -> std::int32_t {
            if (out == nullptr)
                return FailCreate(PLUGIN_STATUS_INVALID_ARGUMENTS, "create output is null");
            *out = nullptr;
            // Runs after *out is set to null, so a failure from here on leaves the host a null
            // handle instead of a stale one.
            tw::avstream::ConfigureFfmpegLogging();
            // With nothrow, a failed allocation arrives as null and gets its own text below; an
            // exception from the constructor would still reach the guard.
            auto* ctx = new (std::nothrow) VReaderPluginCtx();
            if (ctx == nullptr) {
                return FailCreate(PLUGIN_STATUS_EXCEPTION,
                                  "libav reader context allocation failed");
            }
            // Reached only on success, so the text of an earlier failed create is not reported
            // after a good one.
            PluginErrorState::ClearCreate();
            *out = ctx;
            return PLUGIN_STATUS_OK;
        });
}

void V1Destroy(VReaderPluginCtx* ctx) {
    if (ctx == nullptr) return;
    // The context is gone afterwards, so a failure can only be kept per thread.
    GuardOperation(FailCreate, "unknown libav reader destroy exception", [&] {
        // Has to come before the delete, because CloseDecoder works on the context's own fields.
        tw::vreader_avstream::CloseDecoder(ctx);
        delete ctx;
        return PLUGIN_STATUS_OK;
    });
}

// The pointer refers to text owned by the context: it is good only until a later call changes that
// text or the context is destroyed.
const char* V1GetLastError(VReaderPluginCtx* ctx) {
    return ctx != nullptr ? ctx->error_text.c_str() : PluginErrorState::CreateError();
}

std::int32_t V1Open(VReaderPluginCtx* ctx, const char* path,
                    const char* /*options_json: not read*/) {
    // Without a context there is nowhere to record a text, so the status alone goes back.
    if (ctx == nullptr) return PLUGIN_STATUS_INVALID_ARGUMENTS;
    return GuardOperation(
        RecordIn(ctx), "unknown libav reader open exception", [&]() -> std::int32_t {
            // Null is tested first, so path[0] is read only from a real string. OpenReader
            // requires a non-empty path.
            if (path == nullptr || path[0] == '\0') {
                return RecordIn(ctx)(PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid video path");
            }
            return tw::vreader_avstream::OpenReader(ctx, path);
        });
}

void V1Close(VReaderPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardOperation(RecordIn(ctx), "unknown libav reader close exception", [&] {
        tw::vreader_avstream::CloseDecoder(ctx);
        // Cleared after the decoder is closed, so a normal close leaves neither an old text nor an
        // old status behind.
        ctx->error_text.clear();
        ctx->last_status = PLUGIN_STATUS_OK;
        return PLUGIN_STATUS_OK;
    });
}

std::int32_t V1ReadFrame(VReaderPluginCtx* ctx, VReaderFrame* out) {
    // Done before both checks, so a call with a null context still hands back a blank frame. It
    // also meets ReadFrame's demand for a zeroed frame; pointers left from the previous picture
    // are overwritten, not freed.
    if (out != nullptr) std::memset(static_cast<void*>(out), 0, sizeof *out);
    if (ctx == nullptr) return PLUGIN_STATUS_INVALID_ARGUMENTS;
    return GuardOperation(RecordIn(ctx), "unknown libav reader read_frame exception",
                          [&]() -> std::int32_t {
                              if (out == nullptr) {
                                  return RecordIn(ctx)(PLUGIN_STATUS_INVALID_ARGUMENTS,
                                                       "invalid reader read_frame arguments");
                              }
                              return tw::vreader_avstream::ReadFrame(ctx, out);
                          });
}

// Reads the stored field without touching the decoder, as do the height and rate getters; a null
// context reads as 0.
std::int32_t V1Width(VReaderPluginCtx* ctx) {
    return ctx != nullptr ? ctx->width : 0;
}

std::int32_t V1Height(VReaderPluginCtx* ctx) {
    return ctx != nullptr ? ctx->height : 0;
}

double V1Fps(VReaderPluginCtx* ctx) {
    return ctx != nullptr ? ctx->fps : 0.0;
}

VReaderPluginApiV1 BuildTable() {
    // Value-initialised, so an entry not assigned below stays null or zero instead of holding
    // garbage.
    VReaderPluginApiV1 table{};
    table.struct_size = sizeof(VReaderPluginApiV1);
    table.api_minor = PLUGIN_HOST_API_MINOR;
    table.set_log = V1SetLog;
    table.create = V1Create;
    table.destroy = V1Destroy;
    table.get_last_error = V1GetLastError;
    table.open = V1Open;
    table.close = V1Close;
    table.read_frame = V1ReadFrame;
    table.width = V1Width;
    table.height = V1Height;
    table.fps = V1Fps;
    return table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* plugin_info() {
    // Repeated in V1Create, so logging is configured whichever of the two the host calls first.
    tw::avstream::ConfigureFfmpegLogging();
    return kPluginInfo;
}

extern "C" __attribute__((visibility("default"))) std::int32_t vreader_plugin_get_api_v1(
    std::uint32_t /*host_minor: not examined*/, VReaderPluginApiV1* table) {
    // The table is built anew for each call and passed on with the texts for a bad output pointer
    // and for an exception.
    return tarnwatch::plugin::ServeApiTable(table, BuildTable(),
                                            "invalid libav reader API output table",
                                            "unknown libav reader API getter exception");
}
