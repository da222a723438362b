/* Video-exporter plug-ins: category "video_exporter", files "vexp_*.so",
 * getter vexp_plugin_get_api_v1. */
#ifndef TW_PLUGIN_API_VEXP_PLUGIN_API_H
#define TW_PLUGIN_API_VEXP_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host sees only an incomplete type, so it can hold and pass back a pointer to a context but
   can't look inside or copy one. */
typedef struct VexpPluginCtx VexpPluginCtx;

/* Written by the host with its padding zeroed; read during the call only. */
typedef struct VexpBeginInfo {
    const char* stem; /* output path without extension */
    double fps;
    int32_t width;
    int32_t height;
    /* Set once for the whole event, because a VexpFrame has no pixel format field of its own. */
    int32_t color; /* 1: frames are BGR24, 0: Gray8 */
    int32_t camera_id;
    int32_t event_id;
    /* Names the bytes 36 to 39, which alignment would leave as a gap before event_time at 40. */
    uint32_t padding0;
    double event_time; /* Unix seconds */
} VexpBeginInfo;

/* Carries neither size nor pixel format, so a plug-in has to keep width, height and color from
   begin_event to be able to read data. */
typedef struct VexpFrame {
    const uint8_t* data;
    int32_t stride;
    uint32_t padding0;
    double time;
} VexpFrame;

/* Passed with all three null; the plug-in may set any of them to texts it
 * owns until the next call on the context. */
typedef struct VexpResult {
    const char* path;
    const char* detail;
    const char* error;
} VexpResult;

/* The loader copies this table by byte count, so a slot's offset is its identity: a new slot goes
   at the end, and moving one would call an older plug-in's function through the wrong signature. */
typedef struct VexpPluginApiV1 {
    TW_PLUGIN_TABLE_HEADER(VexpPluginCtx)
    int32_t (*configure)(VexpPluginCtx* ctx, const char* options_json);
    int32_t (*begin_event)(VexpPluginCtx* ctx, const VexpBeginInfo* info, VexpResult* out_result);
    int32_t (*write_frame)(VexpPluginCtx* ctx, const VexpFrame* frame);
    int32_t (*end_event)(VexpPluginCtx* ctx, VexpResult* out_result);
    /* Returns nothing and takes no VexpResult, so a caller can't learn of a failure here. */
    void (*abort_event)(VexpPluginCtx* ctx);
    PluginDescribeOptionsFn describe_options;
} VexpPluginApiV1;

/* The loader passes a zeroed table with struct_size set to its own size. It goes on only when the
   getter returns PLUGIN_STATUS_OK, and the struct_size it then finds limits how many bytes it
   keeps. */
typedef int32_t (*VexpPluginGetApiV1Fn)(uint32_t host_minor, VexpPluginApiV1* table);

/* The sizes assume 8-byte pointers: stem 8, fps 8, five int32_t 20, padding 4 and event_time 8 add
   up to 48. */
TW_ABI_ASSERT(sizeof(VexpBeginInfo) == 48, "VexpBeginInfo size");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, stem) == 0, "VexpBeginInfo.stem");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, fps) == 8, "VexpBeginInfo.fps");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, width) == 16, "VexpBeginInfo.width");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, height) == 20, "VexpBeginInfo.height");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, color) == 24, "VexpBeginInfo.color");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, camera_id) == 28, "VexpBeginInfo.camera_id");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, event_id) == 32, "VexpBeginInfo.event_id");
TW_ABI_ASSERT(offsetof(VexpBeginInfo, event_time) == 40, "VexpBeginInfo.event_time");

TW_ABI_ASSERT(sizeof(VexpFrame) == 24, "VexpFrame size");
TW_ABI_ASSERT(offsetof(VexpFrame, data) == 0, "VexpFrame.data");
TW_ABI_ASSERT(offsetof(VexpFrame, stride) == 8, "VexpFrame.stride");
TW_ABI_ASSERT(offsetof(VexpFrame, time) == 16, "VexpFrame.time");

TW_ABI_ASSERT(sizeof(VexpResult) == 24, "VexpResult size");
TW_ABI_ASSERT(offsetof(VexpResult, path) == 0, "VexpResult.path");
TW_ABI_ASSERT(offsetof(VexpResult, detail) == 8, "VexpResult.detail");
TW_ABI_ASSERT(offsetof(VexpResult, error) == 16, "VexpResult.error");

/* The common header takes 40 bytes and the six pointers 8 each, which gives 40 + 48 = 88. */
TW_ABI_ASSERT(sizeof(VexpPluginApiV1) == 88, "VexpPluginApiV1 size");
TW_ABI_ASSERT_TABLE_HEADER(VexpPluginApiV1);
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, configure) == 40, "VexpPluginApiV1.configure");
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, begin_event) == 48, "VexpPluginApiV1.begin_event");
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, write_frame) == 56, "VexpPluginApiV1.write_frame");
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, end_event) == 64, "VexpPluginApiV1.end_event");
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, abort_event) == 72, "VexpPluginApiV1.abort_event");
TW_ABI_ASSERT(offsetof(VexpPluginApiV1, describe_options) == 80,
              "VexpPluginApiV1.describe_options");

#ifdef __cplusplus
}
#endif

#endif
