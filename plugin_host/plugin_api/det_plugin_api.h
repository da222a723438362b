/* Detector plug-ins: category "detector", files "det_*.so", getter
 * det_plugin_get_api_v1. Result memory belongs to the context and stays valid
 * until the next call on it. */
#ifndef TW_PLUGIN_API_DET_PLUGIN_API_H
#define TW_PLUGIN_API_DET_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Only declared here, so the host can hold and pass the pointer but cannot look inside. The
   plug-in defines the struct and is free to change it without touching this interface. */
typedef struct DetPluginCtx DetPluginCtx;

/* Answers of preferred_format, the frame layout a detector asks for. These
 * are not FramePixelFormat codes. */
typedef enum DetPreferredFormat {
    DET_PREFERRED_FORMAT_NATIVE = -1, /* the camera's own format; so is any other value */
    DET_PREFERRED_FORMAT_GRAY8 = 0,
    DET_PREFERRED_FORMAT_BGR24 = 1
} DetPreferredFormat;

/* The field order leaves no gaps: six int32 values fill bytes 0 to 23, so the double lands on its
   natural offset 24, and the last four int32 values bring the size to 48. Track arrays are
   therefore walked in steps of 48 bytes. */
typedef struct DetTrackPoint {
    int32_t x;
    int32_t y;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    double time;
    int32_t bmax;
    int32_t bavg;
    int32_t bsum;
    int32_t bcnt;
} DetTrackPoint;

/* One kept frame: grey pixels always, BGR24 pixels optionally. */
typedef struct DetFrame {
    const uint8_t* gray;
    /* Four unused bytes follow this field, because the next pointer must start at a multiple of 8
       (16, not 12). */
    int32_t gray_stride;
    const uint8_t* bgr;
    int32_t bgr_stride;
    int32_t width;
    int32_t height;
} DetFrame;

/* A record does not own what it points to: the track, the frames and the pixel buffers inside the
   frames are all reached through pointers. Copying the struct alone keeps those pointers, so a
   caller that needs a meteor beyond the next call on the context has to copy every level. */
typedef struct DetMeteor {
    int32_t begin_x;
    int32_t begin_y;
    int32_t end_x;
    int32_t end_y;
    double time;
    double duration;
    double speed;
    double length;
    double pixel_speed;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    uint8_t flag0;
    uint8_t flag1;
    const DetTrackPoint* track;
    int32_t track_count;
    const DetFrame* frames;
    int32_t frame_count;
    double fps;
} DetMeteor;

/* Top of the result tree: count meteors, each with its own track and frame arrays. Both next_frame
   and finish fill this type. */
typedef struct DetResult {
    const DetMeteor* items;
    int32_t count;
} DetResult;

/* Slots are found by offset, so their order is part of the contract and a new one can only go at
   the end. A table with struct_size 88 still offers preferred_format (80 + 8) but not
   describe_options, which needs 96. */
typedef struct DetPluginApiV1 {
    TW_PLUGIN_TABLE_HEADER(DetPluginCtx)
    /* The mask is 8-bit grey or null with stride, width and height 0. */
    int32_t (*configure)(DetPluginCtx* ctx, const char* options_json, const uint8_t* mask,
                         int32_t mask_stride, uint64_t mask_width, uint64_t mask_height);
    /* PLUGIN_STATUS_NOT_SUPPORTED: option not supported. */
    int32_t (*set_option)(DetPluginCtx* ctx, const char* key, const char* value);
    /* pixel_format is a FramePixelFormat code and must not be filled with the answer of
       preferred_format. There GRAY8 is 0 and BGR24 is 1, while here 0 means BGR24 and 1 means
       UYVY. */
    int32_t (*next_frame)(DetPluginCtx* ctx, const uint8_t* pixels, int32_t stride, int32_t width,
                          int32_t height, int32_t pixel_format, double time, DetResult* out_result);
    /* Takes no frame but returns meteors just as next_frame does, so they too must be copied
       before clear or any other call on the context. */
    int32_t (*finish)(DetPluginCtx* ctx, DetResult* out_result);
    void (*clear)(DetPluginCtx* ctx);
    /* Optional; a DetPreferredFormat. */
    int32_t (*preferred_format)(DetPluginCtx* ctx);
    /* Takes no context, so the options can be read before create has been called. */
    PluginDescribeOptionsFn describe_options;
} DetPluginApiV1;

/* The caller sets table->struct_size before the call. A getter built on ServeApiTable refuses a
   value below 8, never writes past the given size, and replaces the field with the plug-in's own
   table size. */
typedef int32_t (*DetPluginGetApiV1Fn)(uint32_t host_minor, DetPluginApiV1* table);

/* These checks stop the build when a field is moved, resized or inserted, which would otherwise
   make host and plug-in read different bytes. */
TW_ABI_ASSERT(sizeof(DetTrackPoint) == 48, "DetTrackPoint size");
TW_ABI_ASSERT(offsetof(DetTrackPoint, x) == 0, "DetTrackPoint.x");
TW_ABI_ASSERT(offsetof(DetTrackPoint, y) == 4, "DetTrackPoint.y");
TW_ABI_ASSERT(offsetof(DetTrackPoint, left) == 8, "DetTrackPoint.left");
TW_ABI_ASSERT(offsetof(DetTrackPoint, top) == 12, "DetTrackPoint.top");
TW_ABI_ASSERT(offsetof(DetTrackPoint, right) == 16, "DetTrackPoint.right");
TW_ABI_ASSERT(offsetof(DetTrackPoint, bottom) == 20, "DetTrackPoint.bottom");
TW_ABI_ASSERT(offsetof(DetTrackPoint, time) == 24, "DetTrackPoint.time");
TW_ABI_ASSERT(offsetof(DetTrackPoint, bmax) == 32, "DetTrackPoint.bmax");
TW_ABI_ASSERT(offsetof(DetTrackPoint, bavg) == 36, "DetTrackPoint.bavg");
TW_ABI_ASSERT(offsetof(DetTrackPoint, bsum) == 40, "DetTrackPoint.bsum");
TW_ABI_ASSERT(offsetof(DetTrackPoint, bcnt) == 44, "DetTrackPoint.bcnt");

/* The last field ends at byte 36; four bytes of tail padding round the size up to 40, so that the
   pointers stay aligned in an array of frames. */
TW_ABI_ASSERT(sizeof(DetFrame) == 40, "DetFrame size");
TW_ABI_ASSERT(offsetof(DetFrame, gray) == 0, "DetFrame.gray");
TW_ABI_ASSERT(offsetof(DetFrame, gray_stride) == 8, "DetFrame.gray_stride");
TW_ABI_ASSERT(offsetof(DetFrame, bgr) == 16, "DetFrame.bgr");
TW_ABI_ASSERT(offsetof(DetFrame, bgr_stride) == 24, "DetFrame.bgr_stride");
TW_ABI_ASSERT(offsetof(DetFrame, width) == 28, "DetFrame.width");
TW_ABI_ASSERT(offsetof(DetFrame, height) == 32, "DetFrame.height");

TW_ABI_ASSERT(sizeof(DetMeteor) == 120, "DetMeteor size");
TW_ABI_ASSERT(offsetof(DetMeteor, begin_x) == 0, "DetMeteor.begin_x");
TW_ABI_ASSERT(offsetof(DetMeteor, begin_y) == 4, "DetMeteor.begin_y");
TW_ABI_ASSERT(offsetof(DetMeteor, end_x) == 8, "DetMeteor.end_x");
TW_ABI_ASSERT(offsetof(DetMeteor, end_y) == 12, "DetMeteor.end_y");
TW_ABI_ASSERT(offsetof(DetMeteor, time) == 16, "DetMeteor.time");
TW_ABI_ASSERT(offsetof(DetMeteor, duration) == 24, "DetMeteor.duration");
TW_ABI_ASSERT(offsetof(DetMeteor, speed) == 32, "DetMeteor.speed");
TW_ABI_ASSERT(offsetof(DetMeteor, length) == 40, "DetMeteor.length");
TW_ABI_ASSERT(offsetof(DetMeteor, pixel_speed) == 48, "DetMeteor.pixel_speed");
TW_ABI_ASSERT(offsetof(DetMeteor, left) == 56, "DetMeteor.left");
TW_ABI_ASSERT(offsetof(DetMeteor, top) == 60, "DetMeteor.top");
TW_ABI_ASSERT(offsetof(DetMeteor, right) == 64, "DetMeteor.right");
TW_ABI_ASSERT(offsetof(DetMeteor, bottom) == 68, "DetMeteor.bottom");
TW_ABI_ASSERT(offsetof(DetMeteor, flag0) == 72, "DetMeteor.flag0");
TW_ABI_ASSERT(offsetof(DetMeteor, flag1) == 73, "DetMeteor.flag1");
/* The two flag bytes end at 74, and pointer alignment moves the track to 80. */
TW_ABI_ASSERT(offsetof(DetMeteor, track) == 80, "DetMeteor.track");
TW_ABI_ASSERT(offsetof(DetMeteor, track_count) == 88, "DetMeteor.track_count");
TW_ABI_ASSERT(offsetof(DetMeteor, frames) == 96, "DetMeteor.frames");
TW_ABI_ASSERT(offsetof(DetMeteor, frame_count) == 104, "DetMeteor.frame_count");
TW_ABI_ASSERT(offsetof(DetMeteor, fps) == 112, "DetMeteor.fps");

TW_ABI_ASSERT(sizeof(DetResult) == 16, "DetResult size");
TW_ABI_ASSERT(offsetof(DetResult, items) == 0, "DetResult.items");
TW_ABI_ASSERT(offsetof(DetResult, count) == 8, "DetResult.count");

/* 40 header bytes plus seven slots of 8 bytes make 96. */
TW_ABI_ASSERT(sizeof(DetPluginApiV1) == 96, "DetPluginApiV1 size");
TW_ABI_ASSERT_TABLE_HEADER(DetPluginApiV1);
TW_ABI_ASSERT(offsetof(DetPluginApiV1, configure) == 40, "DetPluginApiV1.configure");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, set_option) == 48, "DetPluginApiV1.set_option");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, next_frame) == 56, "DetPluginApiV1.next_frame");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, finish) == 64, "DetPluginApiV1.finish");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, clear) == 72, "DetPluginApiV1.clear");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, preferred_format) == 80, "DetPluginApiV1.preferred_format");
TW_ABI_ASSERT(offsetof(DetPluginApiV1, describe_options) == 88, "DetPluginApiV1.describe_options");

#ifdef __cplusplus
}
#endif

#endif
