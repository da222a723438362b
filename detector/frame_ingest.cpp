// Frame ingest: the new frame becomes the current one and joins the buffer of
// recent frames from which new objects take their leading frames. The pixels
// are never copied; everyone holds the same frame.
#include "detector.h"

#include <algorithm>

namespace Simd::Motion {

void Detector::SetFrame(FramePtr& frame, double time, View* /*output*/)
{
    scene.frame = frame;
    frame->time = time;
    if (scene.time > 0 && time > scene.time)
        scene.frameInterval = time - scene.time;
    scene.time = time;

    frameBuffer.push_back(frame);
    // A negative count keeps no frames; at most one frame leaves per step, so
    // a lowered count shrinks the buffer gradually.
    if (static_cast<int64_t>(frameBuffer.size()) > std::max<int64_t>(options.FrameBufferCount, 0))
        frameBuffer.pop_front();
}

}  // namespace Simd::Motion
