// Association of new objects with existing motion chains. Until chains are
// built, no object is associated and provisional links never exist.
#include "detector.h"

#include "geometry.h"

namespace Simd::Motion {

Detector::Tracking::TerminatedRecord Detector::MakeTerminatedRecord(const Object& object) const
{
    const MovingRegion& end = *object.regions.back();
    Tracking::TerminatedRecord record;
    record.endPoint = tw::motion::RoundedCentre(end.rect);
    record.endTime = end.time;
    record.startTime = object.startTime;
    record.endRect = end.rect;
    record.chainId = object.chainId;
    record.confirmed = true;
    return record;
}

void Detector::AssignMotionChain(const ObjectPtr& /*object*/, const MovingRegionPtr& /*region*/) {}

void Detector::ResolveProvisionalAssociations(double /*now*/, bool /*flush*/) {}

}  // namespace Simd::Motion
