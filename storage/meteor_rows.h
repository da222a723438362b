// The rows that go with saved meteors (type names, the classifier's verdict)
// and the records that meteor queries hand back to the pages (radiant tracks,
// shower groups). Angles are radians, times Unix seconds.
#pragma once

#include <cstdint>
#include <string>

#include "detector/shower_state.h"

// Row of "meteorType"; the schema creates the table and nothing fills it.
struct meteorType {
    std::int32_t id = -1;
    std::string type;
};

// The classifier's verdict on a meteor, the value of MeteorExtra::yolo_label.
enum YoloLabel : std::int32_t {
    YoloLabelNotClassified = -1,  // not classified
    YoloLabelNotConfirmed = 0,    // the classifier did not confirm the meteor
    YoloLabelConfirmed = 1,       // the classifier confirmed the meteor
};

// The classifier's verdict on one saved meteor, keyed by the meteor's id.
struct MeteorExtra {
    std::int32_t meteor_id = -1;
    std::int32_t rect_left = 0;
    std::int32_t rect_top = 0;
    std::int32_t rect_right = 0;
    std::int32_t rect_bottom = 0;
    std::int32_t yolo_label = YoloLabelNotClassified;  // a YoloLabel
    float yolo_conf = 0.0f;
    double yolo_time = 0.0;
};

// One meteor's track for the radiant plot.
struct RadiantTrackRecord {
    double eventTime = 0.0;
    double beginRa = 0.0;
    double beginDec = 0.0;
    double endRa = 0.0;
    double endDec = 0.0;
    std::int32_t showerState = tw::ShowerStateUnknown;  // a tw::ShowerState
    std::int32_t showerIauNo = -1;
    std::string showerCode;
    double showerRadiantRa = 0.0;
    double showerRadiantDec = 0.0;
};

// One group of the shower statistics (tw::ShowerState): a named shower, the
// sporadic group ("SPO") or the unknown group ("Unknown").
struct MeteorShowerCount {
    std::int32_t showerState = tw::ShowerStateUnknown;
    std::int32_t showerIauNo = -1;
    std::string showerCode;
    std::uint64_t count = 0;
};

// The order of the shower groups: more meteors first; for equal counts the
// code in byte order (a code that is a prefix of another first).
inline bool ShowerGroupBefore(const MeteorShowerCount& a, const MeteorShowerCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.showerCode < b.showerCode;
}
