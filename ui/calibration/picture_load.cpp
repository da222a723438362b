/*
 * Turns a file into the two pixel copies the page needs, and runs one such job at a time through a
 * future. The future doubles as the busy flag: Start fills it, Collect empties it on the GUI
 * thread, and Wait leaves it filled.
 */
#include "picture_load.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/read_binary_file.h"
#include "ui/common/translations.h"

CalibrationPicture ReadCalibrationPicture(const std::string& path) {
    CalibrationPicture picture;
    const std::vector<std::uint8_t> bytes = tw::ReadBinaryFile(path);
    picture.failure = PictureTooLargeText(path, bytes);
    if (!picture.failure.empty()) {
        picture.too_large = true;
        return picture;
    }
    GuiImage bgr;
    if (!LoadGuiImageFromMemory(bytes, GuiImageFormat::Bgr24, bgr, nullptr) || bgr.Empty()) {
        picture.failure = std::string(tr("Failed to load: ")) + path;
        return picture;
    }
    std::string error;
    if (!ConvertGuiImage(bgr, GuiImageFormat::Rgb24, picture.rgb, &error) || picture.rgb.Empty() ||
        !ConvertGuiImage(bgr, GuiImageFormat::Gray8, picture.gray, &error) ||
        picture.gray.Empty()) {
        // The first conversion may have succeeded, so both copies are cleared and a failed picture
        // never carries just one.
        picture.rgb = GuiImage();
        picture.gray = GuiImage();
        picture.failure = std::string(tr("Failed to prepare image: ")) + error;
    }
    return picture;
}

PageLoad::~PageLoad() {
    Wait();
}

bool PageLoad::Start(Use use, Job job) {
    // Assigning over an unfinished std::async future would block until its thread ends, so a
    // second start is refused instead.
    if (Busy()) return false;
    use_ = use;
    job_ = std::async(std::launch::async, std::move(job));
    return true;
}

std::optional<PageLoad::Collected> PageLoad::Collect(DidUvuState& state,
                                                     const CalibrationPageEnv& env) {
    // A wait of zero seconds only polls, so the frame is never held up.
    if (!Busy() || job_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
    Apply apply;
    try {
        // get() empties the future even when it rethrows the job's exception, so Busy() turns
        // false and another job can start.
        apply = job_.get();
    } catch (...) {
        // Nothing of the page was touched; the job's own status stays.
    }
    return Collected{use_, apply ? apply(state, env) : false};
}

void PageLoad::Wait() const {
    if (Busy()) job_.wait();
}
