/* Binary contract shared by the host and every plug-in library: status codes,
 * frame formats, callbacks, the option record and the header that every
 * function table starts with. x86-64 Linux, little-endian, natural alignment;
 * sizes and offsets are checked at compile time. Usable from C and C++. */
#ifndef TW_PLUGIN_API_PLUGIN_ABI_H
#define TW_PLUGIN_API_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TW_ABI_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define TW_ABI_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Interface version of this host: plug-ins declaring api_major 1 and
 * min_host_minor <= 2 are accepted; every getter is called with minor 2. */
#define PLUGIN_HOST_API_MAJOR 1u
#define PLUGIN_HOST_API_MINOR 2u

/* Result of every status-returning slot and of the table getters. */
typedef enum PluginStatus {
    PLUGIN_STATUS_OK = 0,
    PLUGIN_STATUS_INVALID_ARGUMENTS = 1,
    PLUGIN_STATUS_NOT_SUPPORTED = 2,
    PLUGIN_STATUS_ALREADY_RUNNING = 3,
    PLUGIN_STATUS_FAILURE = 4,
    PLUGIN_STATUS_CANCELLED = 5,
    PLUGIN_STATUS_EXCEPTION = 6,
    PLUGIN_STATUS_END_OF_STREAM = 7
} PluginStatus;

/* Pixel format of camera frames and detector input. For MJPEG the
 * size-or-stride argument is the picture's byte count, otherwise the row
 * stride, and the buffer holds stride * height bytes. */
typedef enum FramePixelFormat {
    FRAME_PIXEL_FORMAT_BGR24 = 0,
    FRAME_PIXEL_FORMAT_UYVY = 1,
    FRAME_PIXEL_FORMAT_MJPEG = 2,
    FRAME_PIXEL_FORMAT_YUYV = 3,
    FRAME_PIXEL_FORMAT_GRAY8 = 4
} FramePixelFormat;

/* Levels of PluginLogCallback, the host logger's levels. */
typedef enum PluginLogLevel {
    PLUGIN_LOG_TRACE = 0,
    PLUGIN_LOG_DEBUG = 1,
    PLUGIN_LOG_INFO = 2,
    PLUGIN_LOG_WARN = 3,
    PLUGIN_LOG_ERROR = 4,
    PLUGIN_LOG_CRITICAL = 5
} PluginLogLevel;

/* Installed once per plug-in through set_log; may be called from any plug-in
 * thread while the library is loaded. */
typedef void (*PluginLogCallback)(void* user, int32_t level, const char* text);

/* The pixel buffer is valid only during the call; the host copies it, unless
 * it is memory the host lent (CamPictureLender), which is the host's. */
typedef void (*CamFrameCallback)(void* user, const uint8_t* data, int32_t size_or_stride,
                                 int32_t width, int32_t height, int32_t format);

typedef void (*CamProgressCallback)(void* user, float fraction);

/* Option types (PluginOptionDescV1::type). PLUGIN_OPTION_TEXT_ALT behaves
 * exactly as PLUGIN_OPTION_TEXT. */
typedef enum PluginOptionType {
    PLUGIN_OPTION_BOOL = 0,
    PLUGIN_OPTION_INT = 1,
    PLUGIN_OPTION_NUMBER = 2,
    PLUGIN_OPTION_TEXT = 3,
    PLUGIN_OPTION_CHOICE = 4,
    PLUGIN_OPTION_TEXT_ALT = 5
} PluginOptionType;

/* Bits of PluginOptionDescV1::flags; any other bit makes a schema invalid. */
typedef enum PluginOptionFlags {
    PLUGIN_OPTION_FLAG_ADVANCED = 1,
    PLUGIN_OPTION_FLAG_READ_ONLY = 2
} PluginOptionFlags;

/* One option of a plug-in's schema; records lie back to back (stride 72).
 * Null texts read as empty, a null label as the key. min, max and step apply
 * to PLUGIN_OPTION_INT and PLUGIN_OPTION_NUMBER, values_json (an array of
 * {"value","label"} strings) to PLUGIN_OPTION_CHOICE. */
typedef struct PluginOptionDescV1 {
    const char* key;
    const char* label;
    uint32_t type;
    const char* default_json;
    double min;
    double max;
    double step;
    const char* values_json;
    uint32_t flags;
} PluginOptionDescV1;

TW_ABI_ASSERT(sizeof(PluginOptionDescV1) == 72, "PluginOptionDescV1 size");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, key) == 0, "PluginOptionDescV1.key");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, label) == 8, "PluginOptionDescV1.label");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, type) == 16, "PluginOptionDescV1.type");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, default_json) == 24, "PluginOptionDescV1.default_json");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, min) == 32, "PluginOptionDescV1.min");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, max) == 40, "PluginOptionDescV1.max");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, step) == 48, "PluginOptionDescV1.step");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, values_json) == 56, "PluginOptionDescV1.values_json");
TW_ABI_ASSERT(offsetof(PluginOptionDescV1, flags) == 64, "PluginOptionDescV1.flags");

/* The describe_options slot: takes no context; 0 means success. The array and
 * its texts stay owned by the plug-in; the host copies them at once. */
typedef uint32_t (*PluginDescribeOptionsFn)(const PluginOptionDescV1** out_options,
                                            uint32_t* out_count);

/* The exported descriptor entry point: a static JSON text. */
typedef const char* (*PluginInfoFn)(void);

/* The first 40 bytes of every function table. A slot at offset o is present
 * only when struct_size >= o + 8 and the pointer is not null. get_last_error
 * with a null context reports the calling thread's last create or getter
 * failure. */
/* clang-format off */
#define TW_PLUGIN_TABLE_HEADER(Ctx)                          \
    uint32_t struct_size;                                    \
    uint32_t api_minor;                                      \
    void (*set_log)(PluginLogCallback callback, void* user); \
    int32_t (*create)(Ctx** out_ctx);                        \
    void (*destroy)(Ctx* ctx);                               \
    const char* (*get_last_error)(Ctx* ctx);

#define TW_ABI_ASSERT_TABLE_HEADER(Table)                                                   \
    TW_ABI_ASSERT(offsetof(Table, struct_size) == 0, #Table ".struct_size");                \
    TW_ABI_ASSERT(offsetof(Table, api_minor) == 4, #Table ".api_minor");                    \
    TW_ABI_ASSERT(offsetof(Table, set_log) == 8, #Table ".set_log");                        \
    TW_ABI_ASSERT(offsetof(Table, create) == 16, #Table ".create");                         \
    TW_ABI_ASSERT(offsetof(Table, destroy) == 24, #Table ".destroy");                       \
    TW_ABI_ASSERT(offsetof(Table, get_last_error) == 32, #Table ".get_last_error")
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif
