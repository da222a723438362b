// Decoded pictures on their way from the decoding thread of a file scan to
// the scanning thread, which hands them to the host. A few slots let the
// decoder work ahead while the host works on the current picture; pictures
// arrive in decoding order and are never copied: the decoder's output buffer
// changes places with a slot's. One thread puts, one other thread takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "bgr_decoder.h"

namespace tw::cam_avstream {

class PictureRelay {
  public:
    // `slots` pictures at most wait between the two threads (at least 1).
    explicit PictureRelay(std::size_t slots);

    // Decoding side: moves the decoder's last converted picture into a free
    // slot, waiting for one. `counted` travels with the picture. False once
    // the taking side has stopped; the picture then stays with the decoder.
    bool Put(DecodeBuffers& buffers, bool counted);
    // Decoding side: no further picture will come.
    void Close();

    // Taking side: waits for the oldest picture; it stays valid until
    // Release. False once the decoding side has closed and every picture
    // was taken, or after Stop.
    bool Take(DecodedPicture& picture, bool& counted);
    // Taking side: gives the slot of the picture taken last back, once the
    // picture went to the host (lent memory it was in is the host's).
    void Release();
    // Taking side: wants no more pictures; a waiting Put returns false.
    void Stop();
    bool Stopped();

  private:
    struct Slot {
        PictureBuffer image;
        bool counted = false;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t oldest_ = 0;  // index of the oldest waiting picture
    std::size_t waiting_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace tw::cam_avstream
