/* Camera plug-ins: category "camera", files "cam_*.so", getter
 * cam_plugin_get_api_v1. */
#ifndef TW_PLUGIN_API_CAM_PLUGIN_API_H
#define TW_PLUGIN_API_CAM_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by each camera plug-in; opaque to the host. */
typedef struct CamPluginCtx CamPluginCtx;

/* What a camera context is doing, as get_capture_state reports it. */
typedef enum CamCaptureState {
    CAM_CAPTURE_IDLE = 0,         /* not capturing: never started, or stopped by the host */
    CAM_CAPTURE_OPENING = 1,      /* open is waiting for the source */
    CAM_CAPTURE_RUNNING = 2,      /* capture reads the source */
    CAM_CAPTURE_RECONNECTING = 3, /* the source was lost: waiting to reopen it, or reopening */
    CAM_CAPTURE_ENDED = 4         /* capture ended by itself (end of a file, read errors) */
} CamCaptureState;

/* Memory a host lends a camera plug-in for the grey pictures of its file
 * scans, so that a plug-in decodes straight into the host's own images
 * instead of into a buffer the host then copies. */
typedef struct CamPictureLender {
    void* user;
    /* Any thread. Memory for one grey 8-bit picture of `width` x `height`,
     * its rows `*out_stride` bytes apart (at least `width`); NULL when the
     * host has none to lend: the plug-in then uses memory of its own. */
    uint8_t* (*lend)(void* user, int32_t width, int32_t height, int32_t* out_stride);
    /* Any thread. Gives back memory `lend` gave that was never handed to the
     * frame callback. */
    void (*give_back)(void* user, uint8_t* data);
} CamPictureLender;

TW_ABI_ASSERT(sizeof(CamPictureLender) == 24, "CamPictureLender size");
TW_ABI_ASSERT(offsetof(CamPictureLender, user) == 0, "CamPictureLender.user");
TW_ABI_ASSERT(offsetof(CamPictureLender, lend) == 8, "CamPictureLender.lend");
TW_ABI_ASSERT(offsetof(CamPictureLender, give_back) == 16, "CamPictureLender.give_back");

typedef struct CamPluginApiV1 {
    TW_PLUGIN_TABLE_HEADER(CamPluginCtx)
    /* options_json is an option-values object text. */
    int32_t (*open)(CamPluginCtx* ctx, const char* device, int32_t width, int32_t height,
                    int32_t fps, const char* options_json);
    /* Also stops a running capture; the context may be opened again. */
    void (*close)(CamPluginCtx* ctx);
    /* Frames arrive on a plug-in thread until stop or close returns. */
    int32_t (*start)(CamPluginCtx* ctx, CamFrameCallback callback, void* user);
    void (*stop)(CamPluginCtx* ctx);
    /* Optional. Decodes the whole file on the calling thread; writes the three
     * outputs before the first frame; polls *cancel and ends with PLUGIN_STATUS_CANCELLED. */
    int32_t (*scan_file)(CamPluginCtx* ctx, const char* path, CamFrameCallback frame_callback,
                         void* frame_user, CamProgressCallback progress_callback,
                         void* progress_user, volatile int32_t* cancel, double* out_fps,
                         int64_t* out_frame_count, int64_t* out_start_time);
    /* Optional listings: JSON texts released by the host with free_string,
     * whatever the status; they must not depend on the context. */
    int32_t (*list_devices)(CamPluginCtx* ctx, char** out_json);
    int32_t (*list_formats)(CamPluginCtx* ctx, const char* device, char** out_json);
    int32_t (*list_controls)(CamPluginCtx* ctx, const char* device, char** out_json);
    /* Required when any listing slot is present; takes no context. */
    void (*free_string)(char* text);
    PluginDescribeOptionsFn describe_options;
    /* Optional. Any thread, at any time between create and destroy, also while
     * another operation runs: the context's CamCaptureState, and in `reason`
     * (`reason_bytes` bytes, always terminated) why it is in it, empty when
     * there is nothing to say. */
    int32_t (*get_capture_state)(CamPluginCtx* ctx, char* reason, uint32_t reason_bytes);
    /* Optional. Any thread, at any time between create and destroy: makes
     * the open that runs, or else the next one, give up as soon as it can (it
     * then fails). The request ends when that open returns, whatever its
     * outcome, or at close. A host may thus send it as soon as it has decided
     * to call open, before the plug-in has begun. A request that comes just
     * after the open returned would end the next one, so a host that sent one
     * during an open that failed calls close before opening again (an open
     * that succeeded is closed anyway). Plug-ins made before this rule hear
     * only a request made while their own open runs: a host that must not
     * wait for them sends it again. */
    void (*interrupt_open)(CamPluginCtx* ctx);
    /* Optional. Never while scan_file runs on the context: the grey pictures
     * of the context's later scans may come in memory `lender` lends (the
     * plug-in keeps a copy of the record; NULL ends the lending). A grey
     * picture handed to the frame callback in lent memory is the host's from
     * that call on, whether the host uses it or not; lent memory not handed
     * over is given back before scan_file returns. */
    void (*lend_pictures)(CamPluginCtx* ctx, const CamPictureLender* lender);
} CamPluginApiV1;

typedef int32_t (*CamPluginGetApiV1Fn)(uint32_t host_minor, CamPluginApiV1* table);

TW_ABI_ASSERT(sizeof(CamPluginApiV1) == 144, "CamPluginApiV1 size");
TW_ABI_ASSERT_TABLE_HEADER(CamPluginApiV1);
TW_ABI_ASSERT(offsetof(CamPluginApiV1, open) == 40, "CamPluginApiV1.open");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, close) == 48, "CamPluginApiV1.close");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, start) == 56, "CamPluginApiV1.start");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, stop) == 64, "CamPluginApiV1.stop");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, scan_file) == 72, "CamPluginApiV1.scan_file");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, list_devices) == 80, "CamPluginApiV1.list_devices");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, list_formats) == 88, "CamPluginApiV1.list_formats");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, list_controls) == 96, "CamPluginApiV1.list_controls");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, free_string) == 104, "CamPluginApiV1.free_string");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, describe_options) == 112, "CamPluginApiV1.describe_options");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, get_capture_state) == 120,
              "CamPluginApiV1.get_capture_state");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, interrupt_open) == 128, "CamPluginApiV1.interrupt_open");
TW_ABI_ASSERT(offsetof(CamPluginApiV1, lend_pictures) == 136, "CamPluginApiV1.lend_pictures");

#ifdef __cplusplus
}
#endif

#endif
