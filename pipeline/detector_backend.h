// The detector of one camera, behind one interface: the built-in motion
// detector or a detector plug-in. The camera runtime owns its back-end,
// configures it once, feeds it one frame bundle per frame and collects the
// finished meteors. A back-end has no lock: its camera serialises every call.
#pragma once

#include <Simd/Simd.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "frame_bundle.h"
#include "plugin_host/plugin_api/det_plugin_api.h"

class IDetectorBackend {
  public:
    using View = Simd::View<Simd::MiAllocator>;
    using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;
    using Meteors = std::vector<MeteorPtr>;

    virtual ~IDetectorBackend() = default;

    // The frame layout wanted, a DetPreferredFormat: grey, BGR24, or any
    // other value for frames as delivered.
    virtual int PreferredFormat() = 0;
    // The camera's detector settings and its Gray8 region-of-interest mask
    // (an empty image for none).
    virtual void Configure(const Simd::Motion::Options& options, const View& mask) = 0;
    // One frame with its time in seconds; the meteors finished at this frame.
    virtual Meteors NextFrame(const std::shared_ptr<FrameBundle>& bundle, double time) = 0;
    // As NextFrame, for a bundle that the caller hands over: the caller keeps
    // no reference and nothing else reaches it, so the back-end may take its
    // pixels instead of copying them. By default it is read as NextFrame
    // reads it.
    virtual Meteors NextFrameHandedOver(std::shared_ptr<FrameBundle> bundle, double time) {
        return NextFrame(bundle, time);
    }
    // A frame's time and the meteors finished at it (often none).
    using FrameCompleted = std::function<void(double time, Meteors meteors)>;
    // For a file scan: use cores beside the caller's thread to detect, with
    // the same results. While on, every frame handed in goes to `completed`
    // with its meteors, in order, a few frames later (inside a later
    // NextFrame or NextFrameHandedOver, or in Finish, before the meteors
    // Finish returns), and those calls return none. An empty `completed`
    // turns it off, completing the frames in flight first. True when it is
    // on; off by default, so a live camera's detection stays on its own
    // thread, and a back-end that cannot returns false and goes on
    // returning each frame's meteors itself.
    virtual bool DetectAhead(FrameCompleted /*completed*/) { return false; }
    // How early a meteor still to come may begin, once the frame of `time`
    // (a frame's time, as handed in or as given to a FrameCompleted) is
    // done: no meteor returned for a later frame or by Finish has an
    // eventTime before it. A file scan holds each meteor until no later one
    // can be merged with it. By default minus infinity: the back-end cannot
    // tell, and nothing is settled before the end of the stream.
    virtual double EarliestEventTimeToCome(double /*time*/) {
        return -std::numeric_limits<double>::infinity();
    }
    // End of the stream: the meteors still held.
    virtual Meteors Finish() = 0;
    virtual void Clear() = 0;
    // One named setting as text.
    virtual void SetOption(const std::string& key, const std::string& value) = 0;
    virtual size_t TrackingObjectCount() = 0;
    virtual size_t MovingRegionCount() = 0;
    // Lines for the camera's memory report.
    virtual std::vector<std::string> DescribeMemory() = 0;
};
