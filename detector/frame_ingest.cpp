// Frame ingest: the new frame becomes the current one and joins the buffer of
// recent frames from which new objects take their leading frames. The pixels
// are never copied; everyone holds the same frame.
#include <algorithm>

#include "detector.h"

namespace Simd::Motion {

void Detector::SetFrame(FramePtr& frame, double time, View* /*output*/) {
    scene.frame = frame;
    frame->time = time;
    if (scene.time > 0 && time > scene.time) scene.frameInterval = time - scene.time;
    scene.time = time;

    // A negative count keeps no frames. Normally one frame leaves as one
    // arrives; after the count was lowered (the back-end sets it directly) one
    // more leaves per step, so the buffer shrinks a frame at a time until it fits.
    const auto limit = static_cast<size_t>(std::max(options.FrameBufferCount, 0));
    frameBuffer.push_back(frame);
    for (int removed = 0; removed < 2 && frameBuffer.size() > limit; ++removed)
        frameBuffer.pop_front();
}

}  // namespace Simd::Motion
