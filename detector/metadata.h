// Optional per-frame report that a caller may pass to Detector::NextFrame and
// Detector::FinishInternal. The back-ends of this program pass none.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Simd::Motion {

// One object that left tracking, in frame pixels.
struct Object {
    struct Position {
        int64_t x = 0;
        int64_t y = 0;
        double time = 0;
    };

    int32_t id = -1;       // the object's moving number
    int32_t decision = 0;  // why the object ended: a Detector::Object::Decision
    float speed = 0;       // distance / time between first and last region
    float distance = 0;    // working pixels between first and last region centre
    Simd::Rectangle<long> rect;
    std::vector<Position> trajectory;
};

struct Event {
    enum Kind : int32_t { ObjectIn = 0, ObjectOut = 1 };

    int32_t kind = ObjectIn;
    std::string text;       // "ObjectIn" or "ObjectOut"
    int32_t objectId = -1;  // the moving number
};

// Left empty by this detector.
struct MetaRegion {
    Simd::Rectangle<long> rect;
};

struct Metadata {
    std::vector<Object> objects;
    std::vector<Event> events;
    // Copy of the frame's thresholded difference image.
    std::shared_ptr<Simd::View<Simd::MiAllocator>> difference;
    std::vector<MetaRegion> regions;
};

}  // namespace Simd::Motion
