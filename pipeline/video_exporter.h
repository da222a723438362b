// The host side of one video-exporter plug-in: the registry entry in use, the
// one context it creates, and whether the last configuration succeeded. The
// program's instance is configured once at start-up and then used only by the
// event-consumer thread; it has no lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "plugin_host/plugin_registry.h"

class VideoExporter {
  public:
    struct BeginRequest {
        std::string stem;  // output path without extension
        double fps = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t color = 0;  // 1: BGR24 frames, 0: Gray8
        int32_t camera_id = 0;
        int32_t event_id = 0;
        double event_time = 0;  // Unix seconds
    };

    struct Frame {
        const uint8_t* data = nullptr;
        int32_t stride = 0;
        double time = 0;
    };

    struct Result {
        std::string path;    // the written file
        std::string detail;  // copied, not used
        std::string error;
    };

    VideoExporter() = default;
    VideoExporter(const VideoExporter&) = delete;
    VideoExporter& operator=(const VideoExporter&) = delete;
    ~VideoExporter();

    // Drops the old context; the adapter is then not configured.
    void SetBackend(const VideoExporterRegistry::Entry& entry);
    // Creates the context when there is none (kept across failed attempts)
    // and configures it; failures are logged.
    bool Configure(const std::string& options_json);
    std::string LastError() const;
    // The last Configure succeeded.
    bool Configured() const { return configured; }

    // Per event: BeginEvent, WriteFrame any number of times, EndEvent; after a
    // failed WriteFrame or EndEvent the caller calls AbortEvent instead.
    bool BeginEvent(const BeginRequest& request, Result* result);
    bool WriteFrame(const Frame& frame);
    bool EndEvent(Result* result);
    void AbortEvent();

    // Copies the plug-in's texts; a null record empties all three.
    static void FillResult(const VexpResult* record, Result* result);

  private:
    bool Ready() const;
    std::string ContextError() const;
    void DestroyContext();

    const VideoExporterRegistry::Entry* backend = nullptr;
    VexpPluginCtx* ctx = nullptr;
    bool configured = false;
};
