/* Video-reader plug-ins: category "video_reader", files "vreader_*.so",
 * getter vreader_plugin_get_api_v1. */
#ifndef TW_PLUGIN_API_VREADER_PLUGIN_API_H
#define TW_PLUGIN_API_VREADER_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VReaderPluginCtx VReaderPluginCtx;

/* pixel_format VREADER_PIXEL_FORMAT_RGB24 means packed RGB24 (red first),
 * unlike FRAME_PIXEL_FORMAT_BGR24 of camera frames, which has the same value. The picture stays
 * owned by the context until the next read_frame, open, close or destroy. */
#define VREADER_PIXEL_FORMAT_RGB24 0

/* The struct has two unnamed gaps: height ends at byte 20 but pts starts at 24, and pixel_format
   ends at 36 but the size is rounded up to 40. Compare frames field by field, since the gap bytes
   hold no defined value. */
typedef struct VReaderFrame {
    const uint8_t* data;
    int32_t stride;
    int32_t width;
    int32_t height;
    double pts; /* seconds */
    int32_t pixel_format;
} VReaderFrame;

/* Has no configure slot, unlike the exporter table: the options come in together with the path in
   open. As there, new slots may only be added at the end, because the loader copies the table by
   size. */
typedef struct VReaderPluginApiV1 {
    TW_PLUGIN_TABLE_HEADER(VReaderPluginCtx)
    int32_t (*open)(VReaderPluginCtx* ctx, const char* path, const char* options_json);
    void (*close)(VReaderPluginCtx* ctx);
    /* 0: a frame, 7: end of stream. */
    int32_t (*read_frame)(VReaderPluginCtx* ctx, VReaderFrame* out_frame);
    /* width, height and fps return plain values with no status beside them, so an error can't be
       told apart except by the value itself. */
    int32_t (*width)(VReaderPluginCtx* ctx);
    int32_t (*height)(VReaderPluginCtx* ctx);
    double (*fps)(VReaderPluginCtx* ctx);
    PluginDescribeOptionsFn describe_options;
} VReaderPluginApiV1;

/* Called under the same handshake as the exporter getter: the table arrives zeroed except for
   struct_size, and a status other than PLUGIN_STATUS_OK rejects the plug-in. */
typedef int32_t (*VReaderPluginGetApiV1Fn)(uint32_t host_minor, VReaderPluginApiV1* table);

TW_ABI_ASSERT(sizeof(VReaderFrame) == 40, "VReaderFrame size");
TW_ABI_ASSERT(offsetof(VReaderFrame, data) == 0, "VReaderFrame.data");
TW_ABI_ASSERT(offsetof(VReaderFrame, stride) == 8, "VReaderFrame.stride");
TW_ABI_ASSERT(offsetof(VReaderFrame, width) == 12, "VReaderFrame.width");
TW_ABI_ASSERT(offsetof(VReaderFrame, height) == 16, "VReaderFrame.height");
TW_ABI_ASSERT(offsetof(VReaderFrame, pts) == 24, "VReaderFrame.pts");
TW_ABI_ASSERT(offsetof(VReaderFrame, pixel_format) == 32, "VReaderFrame.pixel_format");

/* The header takes 40 bytes and the seven pointers 8 each, which gives 40 + 56 = 96. */
TW_ABI_ASSERT(sizeof(VReaderPluginApiV1) == 96, "VReaderPluginApiV1 size");
TW_ABI_ASSERT_TABLE_HEADER(VReaderPluginApiV1);
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, open) == 40, "VReaderPluginApiV1.open");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, close) == 48, "VReaderPluginApiV1.close");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, read_frame) == 56, "VReaderPluginApiV1.read_frame");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, width) == 64, "VReaderPluginApiV1.width");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, height) == 72, "VReaderPluginApiV1.height");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, fps) == 80, "VReaderPluginApiV1.fps");
TW_ABI_ASSERT(offsetof(VReaderPluginApiV1, describe_options) == 88,
              "VReaderPluginApiV1.describe_options");

#ifdef __cplusplus
}
#endif

#endif
