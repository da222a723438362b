// The rows one saved event leaves in the database, written the way the event
// saver writes them: the meteor row inserted, updated once the clip's path
// is known, and the classifier's verdict in "meteorExtra"; and the shower
// fields of synthetic meteors. For benchmarks that fill a database through
// the program's own storage code; the caller holds whatever lock its
// database needs.
#pragma once

#include "storage/database.h"

namespace bench_support {

// The ten showers synthetic meteors belong to, IAU numbers 1 to 10.
inline constexpr const char* kShowerCodes[] = {"QUA", "LYR", "ETA", "SDA", "PER",
                                               "DRA", "ORI", "LEO", "GEM", "URS"};

// As `kind` (0 to 1) falls: below 0.3 a member of shower `shower` (0 to 9)
// with a radiant drawn by `uniform(low, high)`, below 0.7 sporadic, else the
// association stays unknown.
template <class Uniform>
void AssignShower(DataBase::Meteor& meteor, double kind, int shower, Uniform&& uniform) {
    if (kind < 0.3) {
        meteor.showerState = tw::ShowerStateShower;
        meteor.showerIauNo = 1 + shower;
        meteor.showerCode = kShowerCodes[shower];
        meteor.showerRadiantRa = uniform(0, 6.28);
        meteor.showerRadiantDec = uniform(-1.5, 1.5);
    } else if (kind < 0.7) {
        meteor.showerState = tw::ShowerStateSporadic;
        meteor.showerCode = "SPO";
    }
}

// Gives the meteor the id the database chose and the clip path beside its
// picture; the extra row says "confirmed" with the track as its rectangle.
inline void SaveEventRows(DataBase& db, DataBase::Meteor& meteor) {
    meteor.id = db.storage.insert(meteor);
    meteor.video = meteor.picture.substr(0, meteor.picture.size() - 4) + ".mp4";
    db.storage.update(meteor);
    MeteorExtra extra;
    extra.meteor_id = meteor.id;
    extra.rect_left = meteor.beginX;
    extra.rect_top = meteor.beginY;
    extra.rect_right = meteor.endX;
    extra.rect_bottom = meteor.endY;
    extra.yolo_label = YoloLabelConfirmed;
    extra.yolo_conf = 0.9f;
    extra.yolo_time = meteor.eventTime;
    db.UpsertMeteorExtra(extra);
}

}  // namespace bench_support
