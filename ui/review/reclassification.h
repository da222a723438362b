// Running the meteor classifier again over saved events, as the meteor lists
// and the file-detection page do in a background task: each event picture is
// loaded, the detector's region of the meteor is classified, and the verdict
// is stored as the meteor's classification row. The task works on its own
// copies and reports through four atomics that the page reads every frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detector/meteor.h"
#include "pipeline/classifier.h"
#include "storage/meteor_rows.h"

// The four members of a list's state that a running task shares with the page.
struct ReclassificationFlags {
    std::atomic<float>* progress = nullptr;  // 0..1
    std::atomic<bool>* cancel = nullptr;     // read before each meteor
    std::atomic<bool>* running = nullptr;    // cleared when the task ends
    std::atomic<bool>* dirty = nullptr;      // set when rows were (maybe) written
};

struct ReclassificationJob {
    using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;
    using View = Classifier::View;

    std::vector<MeteorPtr> meteors;  // in list order; empty entries are skipped
    bool only_selected = false;
    std::unordered_set<std::int64_t> selection;            // ids, used with only_selected
    std::unordered_map<std::int32_t, MeteorExtra> extras;  // the page's cache, copied
    float threshold = 0.55f;                               // a score must be strictly above it

    // Loads a picture as BGR24; false (or an empty image) skips the meteor.
    std::function<bool(const std::string& path, View& image)> load_picture;
    // Runs the classifier on the region; true with outputs.
    std::function<bool(const View& image, const Classifier::Rect& region,
                       std::vector<Classifier::Output>& outputs)>
        classify;
    // Stores one row; empty without a database. Reports its own failures.
    std::function<void(const MeteorExtra& row)> store;
    // Unix seconds written as the classification time.
    std::function<double()> now;
};

// Takes a successful classifier run into `row`: the best meteor-class output
// (the first of equal scores) gives the confidence (0 without one) and the
// label (1 only when strictly above the threshold); a meteor verdict with a
// box that has extent takes that box as the row's rectangle.
void ApplyClassifierOutputs(const std::vector<Classifier::Output>& outputs, float threshold,
                            double now, MeteorExtra& row);

// The task body. Counts the meteors it will look at; with none it sets the
// progress to 1 and ends without touching `dirty`. Otherwise it works
// through them until the end or a cancel request, then sets `dirty` and
// clears `running`; an exception out of one meteor ends it the same way.
void RunReclassification(ReclassificationJob job, ReclassificationFlags flags);
