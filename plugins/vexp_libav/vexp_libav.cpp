// Video exporter of type "LIBAV": encodes each event's clip with FFmpeg's
// libavcodec into "<stem>.mp4". Option "codec": "auto" (H.264 where an
// encoder opens, else MPEG-4 Part 2), "h264" or "mpeg4".
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "clip_encoder.h"
#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/vexp_plugin_api.h"

using tarnwatch::plugin::GuardOperation;
using tarnwatch::plugin::GuardVoidOperation;
using tarnwatch::plugin::plog;
using tarnwatch::plugin::PluginErrorState;

// Exposes the clip encoder to the host as a table of C functions working on this context. The host
// creates a context, may configure the codec, then begins an event, writes its frames and ends or
// aborts it. One event can be open at a time, and `clip` is non-null exactly while it is. The
// entry points run their work inside the guard helpers, and encoder exceptions become status codes
// with the text kept in `errors`. Calls without a context record their error in the creation error
// instead, which LastError reads when given null.
struct VexpPluginCtx {
    PluginErrorState errors;
    tw::vexp_libav::CodecChoice codec = tw::vexp_libav::CodecChoice::Automatic;
    std::unique_ptr<tw::vexp_libav::ClipEncoder> clip;  // the event in progress
    std::string finished_path;                          // returned by end_event
};

namespace {

using tw::vexp_libav::ClipEncoder;
using tw::vexp_libav::CodecChoice;

// Used by BeginEvent when the host's rate is not a positive finite number.
constexpr double kDefaultFps = 25.0;

// Numbers in messages go through printf: std::to_string would instantiate
// library templates with default visibility and export them from the plug-in.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off, so this suits short messages; paths are joined as strings
// instead.
std::string Printf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Records failures in the context, or as the thread's creation error without one.
auto Recorder(VexpPluginCtx* ctx) {
    return [ctx](std::uint32_t status, const char* text) {
        return ctx ? ctx->errors.Fail(status, text) : PluginErrorState::FailCreate(status, text);
    };
}

std::int32_t NoContext() {
    return static_cast<std::int32_t>(
        PluginErrorState::FailCreate(PLUGIN_STATUS_INVALID_ARGUMENTS, "null context"));
}

// Dereferences `ctx`, so callers test for null first and use NoContext for that case.
std::int32_t Fail(VexpPluginCtx* ctx, std::uint32_t status, const std::string& text) {
    return static_cast<std::int32_t>(ctx->errors.Fail(status, text));
}

void PassError(VexpPluginCtx* ctx, VexpResult* result) {
    if (result != nullptr) result->error = ctx->errors.LastError();
}

std::int32_t Create(VexpPluginCtx** out_ctx) {
    return GuardOperation(Recorder(nullptr), "unknown create exception", [&]() -> std::int32_t {
        if (out_ctx == nullptr)
            return static_cast<std::int32_t>(PluginErrorState::FailCreate(
                PLUGIN_STATUS_INVALID_ARGUMENTS, "create: null output"));
        *out_ctx = new VexpPluginCtx;
        // Drops the text of an earlier failed creation, so that LastError(nullptr) does not report
        // it after a success.
        PluginErrorState::ClearCreate();
        return PLUGIN_STATUS_OK;
    });
}

void Destroy(VexpPluginCtx* ctx) {
    // Deleting a context with an open event also destroys its encoder, which removes the
    // unfinished file. Null is harmless to delete.
    GuardVoidOperation(Recorder(nullptr), "unknown destroy exception", [&] { delete ctx; });
}

const char* LastError(VexpPluginCtx* ctx) {
    return ctx ? ctx->errors.LastError() : PluginErrorState::CreateError();
}

std::int32_t Configure(VexpPluginCtx* ctx, const char* options_json) {
    return GuardOperation(Recorder(ctx), "unknown configure exception", [&]() -> std::int32_t {
        if (ctx == nullptr) return NoContext();
        const std::string text = options_json ? options_json : "";
        // Null or empty options count as "{}". With exceptions switched off, malformed text yields
        // a discarded value, which the next test turns into an error.
        const auto options = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
        if (options.is_discarded() || !options.is_object())
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS,
                        "configure: options must be a JSON object");
        // A missing key means "auto", so configuring with "{}" also resets an earlier choice. A
        // value that is not a string, as in {"codec":3}, throws and is left to the guard.
        const auto codec = options.value("codec", std::string("auto"));
        if (codec == "auto") {
            // BeginEvent copies the choice into its request, so a change during an open event
            // takes effect with the next one.
            ctx->codec = CodecChoice::Automatic;
        } else if (codec == "h264") {
            ctx->codec = CodecChoice::H264;
        } else if (codec == "mpeg4") {
            ctx->codec = CodecChoice::Mpeg4;
        } else {
            // The earlier choice stays in force after an unknown name.
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS,
                        "configure: unknown codec '" + codec + "'");
        }
        ctx->errors.Clear();
        return PLUGIN_STATUS_OK;
    });
}

std::int32_t BeginEvent(VexpPluginCtx* ctx, const VexpBeginInfo* info, VexpResult* result) {
    // The status is held back instead of returned at once, so that the error text can be put into
    // `result` below.
    const std::int32_t status =
        GuardOperation(Recorder(ctx), "unknown begin_event exception", [&]() -> std::int32_t {
            if (ctx == nullptr) return NoContext();
            // The open event is left untouched; the host has to end or abort it before beginning
            // another.
            if (ctx->clip)
                return Fail(ctx, PLUGIN_STATUS_ALREADY_RUNNING,
                            "begin_event: an event is already open");
            if (info == nullptr || info->stem == nullptr || *info->stem == '\0')
                return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "begin_event: no output stem");
            // `color` must be exactly 0 or 1, because it decides between one and three bytes per
            // pixel and so how much of the caller's buffer is read.
            if (info->width <= 0 || info->height <= 0 || (info->color != 0 && info->color != 1))
                return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS,
                            Printf("begin_event: invalid frame %dx%d color=%d", info->width,
                                   info->height, info->color));
            tw::vexp_libav::ClipRequest request;
            // The stem is used as given: "out/ev1" becomes "out/ev1.mp4".
            request.path = std::string(info->stem) + ".mp4";
            request.width = info->width;
            request.height = info->height;
            request.color = info->color == 1;
            // NaN, infinity, zero and negative rates become 25.
            request.fps = std::isfinite(info->fps) && info->fps > 0 ? info->fps : kDefaultFps;
            request.codec = ctx->codec;
            // Caught here rather than left to the guard, so that the failure is logged and its
            // text names the call. `clip` stays null, and the host may begin again.
            try {
                ctx->clip = std::make_unique<ClipEncoder>(request);
            } catch (const std::exception& e) {
                plog(PLUGIN_LOG_ERROR, "[vexp_libav] begin_event failed: %s", e.what());
                return Fail(ctx, PLUGIN_STATUS_FAILURE, std::string("begin_event: ") + e.what());
            }
            // With the automatic choice, the encoder in use is known only once one has opened.
            plog(PLUGIN_LOG_DEBUG, "[vexp_libav] encoding %s with %s", request.path.c_str(),
                 ctx->clip->CodecName());
            ctx->errors.Clear();
            return PLUGIN_STATUS_OK;
        });
    // Runs after the guard, so an error recorded there is passed on as well. The text pointer
    // comes from the context's error state; without a context `result` is left alone.
    if (status != PLUGIN_STATUS_OK && ctx != nullptr) PassError(ctx, result);
    return status;
}

std::int32_t WriteFrame(VexpPluginCtx* ctx, const VexpFrame* frame) {
    return GuardOperation(Recorder(ctx), "unknown write_frame exception", [&]() -> std::int32_t {
        if (ctx == nullptr) return NoContext();
        if (!ctx->clip)
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "write_frame: no event is open");
        if (frame == nullptr || frame->data == nullptr)
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "write_frame: no pixels");
        // The row length follows from begin_event; a shorter stride would read
        // past the caller's buffer.
        const std::int64_t row_bytes = std::int64_t{ctx->clip->RowBytes()};
        // A colour frame 641 pixels wide needs 641 × 3 = 1923 bytes per row. Negative strides fail
        // this test too.
        if (frame->stride < row_bytes)
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS,
                        Printf("write_frame: stride %d is below the row's %lld bytes",
                               frame->stride, static_cast<long long>(row_bytes)));
        try {
            // A failed write leaves the event open; EndEvent or AbortEvent must still close it.
            ctx->clip->Write(frame->data, frame->stride);
        } catch (const std::exception& e) {
            return Fail(ctx, PLUGIN_STATUS_FAILURE, std::string("write_frame: ") + e.what());
        }
        ctx->errors.Clear();
        return PLUGIN_STATUS_OK;
    });
}

std::int32_t EndEvent(VexpPluginCtx* ctx, VexpResult* result) {
    const std::int32_t status =
        GuardOperation(Recorder(ctx), "unknown end_event exception", [&]() -> std::int32_t {
            if (ctx == nullptr) return NoContext();
            if (!ctx->clip)
                return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "end_event: no event is open");
            // Whatever happens, the event is over; an unfinished clip is deleted.
            std::unique_ptr<ClipEncoder> clip = std::move(ctx->clip);
            // Only frames the encoder took are counted, so an event whose writes all failed ends
            // here too. Returning destroys the local `clip`, and its temporary file goes with it.
            if (clip->FramesWritten() == 0)
                return Fail(ctx, PLUGIN_STATUS_FAILURE,
                            "end_event: no frames were written to " + clip->Path());
            try {
                clip->Finish();
            } catch (const std::exception& e) {
                plog(PLUGIN_LOG_ERROR, "[vexp_libav] end_event failed: %s", e.what());
                return Fail(ctx, PLUGIN_STATUS_FAILURE, std::string("end_event: ") + e.what());
            }
            // The encoder dies when this lambda returns, so the path is copied into the context.
            // The pointer given to the host holds until the next successful end_event or until the
            // context is destroyed.
            ctx->finished_path = clip->Path();
            if (result != nullptr) result->path = ctx->finished_path.c_str();
            ctx->errors.Clear();
            return PLUGIN_STATUS_OK;
        });
    if (status != PLUGIN_STATUS_OK && ctx != nullptr) PassError(ctx, result);
    return status;
}

void AbortEvent(VexpPluginCtx* ctx) {
    GuardVoidOperation(Recorder(ctx), "unknown abort_event exception", [&] {
        // Destroying an unfinished encoder deletes its temporary file; with no event open this
        // does nothing.
        if (ctx != nullptr) ctx->clip.reset();
    });
}

std::uint32_t DescribeOptions(const PluginOptionDescV1** out_options, std::uint32_t* out_count) {
    // Static, because the host receives a pointer to it. The default is JSON text, hence the inner
    // quotes, and the choice values must match the strings Configure accepts.
    static const PluginOptionDescV1 kOptions[] = {
        {"codec", "Codec", PLUGIN_OPTION_CHOICE, "\"auto\"", 0, 0, 0,
         R"([{"value":"auto","label":"H.264, else MPEG-4"},{"value":"h264","label":"H.264"},)"
         R"({"value":"mpeg4","label":"MPEG-4 Part 2"}])",
         0},
    };
    if (out_options == nullptr || out_count == nullptr) return PLUGIN_STATUS_INVALID_ARGUMENTS;
    *out_options = kOptions;
    *out_count = 1;
    return PLUGIN_STATUS_OK;
}

VexpPluginApiV1 MakeTable() {
    // Zero-initialised, so an entry not assigned below stays null.
    VexpPluginApiV1 table{};
    table.struct_size = sizeof(VexpPluginApiV1);
    table.api_minor = PLUGIN_HOST_API_MINOR;
    table.set_log = tarnwatch::plugin::V1SetLog;
    table.create = Create;
    table.destroy = Destroy;
    table.get_last_error = LastError;
    table.configure = Configure;
    table.begin_event = BeginEvent;
    table.write_frame = WriteFrame;
    table.end_event = EndEvent;
    table.abort_event = AbortEvent;
    table.describe_options = DescribeOptions;
    return table;
}

}  // namespace

// The two literals join into one JSON object; it has static storage, so the caller must not free
// it.
extern "C" __attribute__((visibility("default"))) const char* plugin_info() {
    return R"({"category":"video_exporter","type":"LIBAV","name":"FFmpeg video exporter",)"
           R"("plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":2})";
}

extern "C" __attribute__((visibility("default"))) std::int32_t vexp_plugin_get_api_v1(
    std::uint32_t, VexpPluginApiV1* table) {
    // Built once, on the first call, and shared by later ones; the first parameter is not used.
    static const VexpPluginApiV1 own = MakeTable();
    return tarnwatch::plugin::ServeApiTable(table, own, "invalid video exporter API output table",
                                            "unknown video exporter API getter exception");
}
