#pragma once

// Stand-in for the detector's meteor record until the detector subsystem
// provides it: the members the meteor table stores, with the record's
// defaults. The detector's record adds the kept frames, track, bounding box,
// frame rate, length and two leading flags, none of which are stored.

#include <cstdint>
#include <string>
#include <vector>

namespace Simd::Motion {

class Detector {
  public:
    struct Meteor {
        std::int32_t id = -1;
        std::int32_t camid = 0;
        std::int32_t type = 0;
        std::int32_t group = 0;
        std::int32_t beginX = 0;
        std::int32_t beginY = 0;
        std::int32_t endX = 0;
        std::int32_t endY = 0;
        double beginRa = 0.0;
        double beginDec = 0.0;
        double endRa = 0.0;
        double endDec = 0.0;
        std::int32_t showerState = -1;
        std::int32_t showerIauNo = -1;
        std::string showerCode;
        double showerScore = 0.0;
        double showerSol = 0.0;
        double showerRadiantSep = 0.0;
        double showerRadiantRa = 0.0;
        double showerRadiantDec = 0.0;
        double pixelSpeed = 0.0;
        double magnitude = 99.0;
        double eventTime = 0.0;
        double duration = 0.0;
        double speed = 0.0;
        std::string picture;
        std::string video;
        std::vector<char> thumbnail;
    };
};

}  // namespace Simd::Motion
