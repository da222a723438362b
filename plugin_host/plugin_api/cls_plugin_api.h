/* Classifier plug-ins: category "classifier", files "cls_*.so", getter
 * cls_plugin_get_api_v1. Result memory belongs to the context and stays valid
 * until the next call on it. */
#ifndef TW_PLUGIN_API_CLS_PLUGIN_API_H
#define TW_PLUGIN_API_CLS_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClsPluginCtx ClsPluginCtx;

/* One detection in pixels of the network input. */
typedef struct ClsDetection {
    int32_t class_id;
    float score;
    float left;
    float top;
    float right;
    float bottom;
} ClsDetection;

typedef struct ClsResult {
    const ClsDetection* items;
    int32_t count;
} ClsResult;

typedef struct ClsPluginApiV1 {
    TW_PLUGIN_TABLE_HEADER(ClsPluginCtx)
    int32_t (*load_model)(ClsPluginCtx* ctx, const char* model_config_json);
    /* BGR24 pixels; note the stride comes after width and height. */
    int32_t (*detect)(ClsPluginCtx* ctx, const uint8_t* bgr, int32_t width, int32_t height,
                      int32_t stride, ClsResult* out_result);
    PluginDescribeOptionsFn describe_options;
} ClsPluginApiV1;

typedef int32_t (*ClsPluginGetApiV1Fn)(uint32_t host_minor, ClsPluginApiV1* table);

TW_ABI_ASSERT(sizeof(ClsDetection) == 24, "ClsDetection size");
TW_ABI_ASSERT(offsetof(ClsDetection, class_id) == 0, "ClsDetection.class_id");
TW_ABI_ASSERT(offsetof(ClsDetection, score) == 4, "ClsDetection.score");
TW_ABI_ASSERT(offsetof(ClsDetection, left) == 8, "ClsDetection.left");
TW_ABI_ASSERT(offsetof(ClsDetection, top) == 12, "ClsDetection.top");
TW_ABI_ASSERT(offsetof(ClsDetection, right) == 16, "ClsDetection.right");
TW_ABI_ASSERT(offsetof(ClsDetection, bottom) == 20, "ClsDetection.bottom");

TW_ABI_ASSERT(sizeof(ClsResult) == 16, "ClsResult size");
TW_ABI_ASSERT(offsetof(ClsResult, items) == 0, "ClsResult.items");
TW_ABI_ASSERT(offsetof(ClsResult, count) == 8, "ClsResult.count");

TW_ABI_ASSERT(sizeof(ClsPluginApiV1) == 64, "ClsPluginApiV1 size");
TW_ABI_ASSERT_TABLE_HEADER(ClsPluginApiV1);
TW_ABI_ASSERT(offsetof(ClsPluginApiV1, load_model) == 40, "ClsPluginApiV1.load_model");
TW_ABI_ASSERT(offsetof(ClsPluginApiV1, detect) == 48, "ClsPluginApiV1.detect");
TW_ABI_ASSERT(offsetof(ClsPluginApiV1, describe_options) == 56, "ClsPluginApiV1.describe_options");

#ifdef __cplusplus
}
#endif

#endif
