// One event clip being encoded with libavcodec into an MP4 file: H.264 where
// an encoder opens, else MPEG-4 Part 2 (or only the codec asked for). Frames
// are Gray8 or BGR24 of the size given at the start; an odd size is padded
// to even by repeating the last column and row, as 4:2:0 video needs. The
// clip is written under a temporary name beside its path ("<path>.tmp.<pid>")
// and moved into place only once it is complete and on disk, so that the
// path never names a clip a player cannot open, whenever the program stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace tw::vexp_libav {

enum class CodecChoice { Automatic, H264, Mpeg4 };

struct ClipRequest {
    std::string path;
    int width = 0;
    int height = 0;
    bool color = false;  // BGR24 frames, else Gray8
    double fps = 25;
    CodecChoice codec = CodecChoice::Automatic;
};

class ClipEncoder {
  public:
    // Creates the temporary file and writes its header; throws
    // std::runtime_error with the reason (and leaves no file) when that fails.
    explicit ClipEncoder(const ClipRequest& request);
    // A clip that was not finished is deleted.
    ~ClipEncoder();
    ClipEncoder(const ClipEncoder&) = delete;
    ClipEncoder& operator=(const ClipEncoder&) = delete;

    // Encodes one frame; `stride` is at least a row's bytes. Throws on failure.
    void Write(const uint8_t* pixels, int stride);
    // Flushes the encoder, completes the file, puts it on disk and moves it
    // to its path. Throws on failure; the caller then lets the encoder go,
    // which deletes the temporary file (the path is never touched).
    void Finish();

    const std::string& Path() const { return request_.path; }
    // Bytes of one row of the caller's frames.
    int64_t RowBytes() const { return int64_t{request_.width} * (request_.color ? 3 : 1); }
    int64_t FramesWritten() const { return frames_written_; }
    const char* CodecName() const;

  private:
    void OpenEncoder();
    void Send(AVFrame* frame);
    const uint8_t* PadToEven(const uint8_t* pixels, int stride, int* padded_stride);
    void Release();

    ClipRequest request_;
    std::string temporary_path_;  // where the clip is written until Finish moves it
    int encoded_width_ = 0;
    int encoded_height_ = 0;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    SwsContext* converter_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> padded_;
    int64_t frames_written_ = 0;
    bool file_created_ = false;
    bool finished_ = false;
};

}  // namespace tw::vexp_libav
