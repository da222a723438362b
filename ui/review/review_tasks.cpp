/*
 * Builds a re-classification job from the program's settings, classifier and database, adds one
 * list's meteors, ticks and extras, and runs it through std::async. The calling thread resets the
 * list's flags first and hands them to the task with the job.
 */
#include "review_tasks.h"

#include <ctime>
#include <future>

#include "app/shell_globals.h"
#include "review_database.h"
#include "ui/common/gui_image.h"

namespace {

bool LoadPictureForClassifier(const std::string& path, Classifier::View& image) {
    const GuiImage picture = LoadGuiImage(path, GuiImageFormat::Bgr24);
    if (picture.Empty()) return false;
    image.Recreate(picture.width, picture.height, Classifier::View::Bgr24);
    SimdCopy(picture.data, static_cast<size_t>(picture.stride), picture.width, picture.height, 3,
             image.data, static_cast<size_t>(image.stride));
    return true;
}

}  // namespace

ReclassificationJob ProgramReclassificationJob() {
    ReclassificationJob job;
    job.threshold = cfg.detConf >= 0.0f ? cfg.detConf : yolo_conf_cache;
    job.load_picture = LoadPictureForClassifier;
    job.classify = [](const Classifier::View& image, const Classifier::Rect& region,
                      std::vector<Classifier::Output>& outputs) {
        Classifier::View roi;
        Classifier::View net;
        return classifier.Detect(image, region, outputs, roi, net);
    };
    job.store = StoreMeteorExtra;
    job.now = [] { return static_cast<double>(std::time(nullptr)); };
    return job;
}

void StartYoloBatch(MeteorListUIState& state,
                    const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& meteors,
                    bool only_selected) {
    // The flags are set before the launch: a store after std::async could overwrite what a quick
    // batch had already written, and a cancel left from the last batch would reach this one.
    state.yolo_cancel.store(false);
    state.yolo_progress.store(0.0f);
    state.yolo_running.store(true);
    ReclassificationJob job = ProgramReclassificationJob();
    job.meteors = meteors;
    job.selection = state.selected_ids;
    job.extras = state.extras;
    job.only_selected = only_selected;
    // Assigning over a future from std::async waits for its unfinished task, so a running batch
    // would block the GUI here.
    state.yolo_future =
        std::async(std::launch::async, RunReclassification, std::move(job), state.Flags());
}
