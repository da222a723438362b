// Decoded frames on their way from the decoding thread of a file scan to the
// scanning thread, which converts them and hands the pictures to the host.
// A few slots let the decoder work ahead while the scanning thread converts
// and the host works on the current picture, so that the decoding thread
// does no more per frame than take it out of the decoder. Frames arrive in
// decoding order and are never copied: a frame's reference moves into a slot
// and out again. One thread puts, one other thread takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "bgr_decoder.h"

namespace tw::cam_avstream {

class PictureRelay {
  public:
    // `slots` frames at most wait between the two threads (at least 1).
    explicit PictureRelay(std::size_t slots);

    // Decoding side: moves `frame` into a free slot, waiting for one, and
    // leaves it empty. `counted` travels with the frame. False once the
    // taking side has stopped; the frame then stays where it was.
    bool Put(AVFrame& frame, bool counted);
    // Decoding side: no further frame will come.
    void Close();

    // Taking side: waits for the oldest frame and moves it into `frame`
    // (which must be empty). False once the decoding side has closed and
    // every frame was taken, or after Stop.
    bool Take(AVFrame& frame, bool& counted);
    // Taking side: wants no more frames; a waiting Put returns false.
    void Stop();
    bool Stopped();

  private:
    struct Slot {
        FramePtr frame;
        bool counted = false;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t oldest_ = 0;  // index of the oldest waiting frame
    std::size_t waiting_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace tw::cam_avstream
