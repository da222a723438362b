// A camera object that is never started, for tests of what the pages change
// in the runtime cameras (their station, their detecting flag) without a
// plug-in or a detection thread.
#pragma once

#include "camera/cam.h"

namespace tw::test {

class IdleCamera : public Cam {
  public:
    explicit IdleCamera(const StationCfg& station, const CamCfg& camera = CamCfg())
        : Cam(camera, nullptr, station, nullptr) {}
    void PrepareStart() override {}
    bool Start() override { return false; }
    void RequestStop() override {}
    void Stop(bool) override {}
};

}  // namespace tw::test
