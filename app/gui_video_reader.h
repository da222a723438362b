// Plays a recorded clip frame by frame through a video-reader plug-in and
// hands each frame to the pages as an RGB page image. One thread at a time;
// each reader owns its own plug-in context.
#pragma once

#include <memory>
#include <string>

#include "ui/common/gui_image.h"

class GuiVideoReader {
  public:
    GuiVideoReader();
    GuiVideoReader(GuiVideoReader&& other) noexcept;
    GuiVideoReader& operator=(GuiVideoReader&& other) noexcept;
    GuiVideoReader(const GuiVideoReader&) = delete;
    GuiVideoReader& operator=(const GuiVideoReader&) = delete;
    ~GuiVideoReader();

    // Opens `path` with the reader plug-in of `type`, or with empty `type`
    // with the first of "LIBAV", "OPENCV" and the other loaded readers by
    // name that opens it. Empty `options` means "{}".
    bool Open(const std::string& path, const std::string& options, const std::string& type);
    bool IsOpen() const;
    // What ReadFrame gives.
    static constexpr int kFrameRead = 0;  // a frame is in `out`
    static constexpr int kEndOfClip = 1;  // the clip has no more frames
    static constexpr int kReadError = 2;  // see LastError

    // kFrameRead, kEndOfClip or kReadError; `out` is emptied first in every
    // case. The reader stays open after the end of the clip and after an error.
    int ReadFrame(GuiImage& out);
    void Close();

    int Width() const;
    int Height() const;
    double Fps() const;
    const std::string& LastError() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};
