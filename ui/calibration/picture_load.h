// Bringing a picture into the manual calibration page without holding its
// window: the file is read, checked and converted on a thread of its own, and
// the page takes the result in on the GUI thread once it is there. A picture
// of more pixels than a camera takes is refused from its header, before
// anything is decoded: an 815-byte JPEG may declare 16000 x 16000 pixels,
// gigabytes and seconds of decoding.
//
// Threading: ReadCalibrationPicture runs on any thread and touches no page
// state. A PageLoad belongs to the GUI thread; the job it is given runs on the
// thread it starts, and what the job returns is applied on the GUI thread by
// Collect. Sizes are pixels.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "page_env.h"
#include "ui/common/gui_image.h"

struct DidUvuState;

// A picture read for the page: its Rgb24 and Gray8 copies, or the page's
// status text (translated) that says why there are none.
struct CalibrationPicture {
    GuiImage rgb;
    GuiImage gray;
    std::string failure;     // empty on success
    bool too_large = false;  // refused from its header
    bool Ok() const { return failure.empty(); }
};

// Reads the picture at `path` as the page shows and measures it. Failures:
// more than SimdImageMaxPixels declared in the header, refused before
// decoding (PictureTooLargeText, ui/common/gui_image.h); a file that cannot be read or decoded
// (tr("Failed to load:
// ") + path); copies that cannot be made (tr("Failed to prepare image: ") +
// the conversion's text).
CalibrationPicture ReadCalibrationPicture(const std::string& path);

// One job of the page at a time away from the GUI thread.
class PageLoad {
  public:
    // What a finished job leaves the GUI thread to do with the page; true
    // when the page took the result in.
    using Apply = std::function<bool(DidUvuState&, const CalibrationPageEnv&)>;
    using Job = std::function<Apply()>;
    // What a job was started for, handed back by Collect.
    enum class Use { kOpenFile, kDetection, kImport };
    struct Collected {
        Use use;
        bool taken;  // the result of the job's Apply
    };

    PageLoad() = default;
    PageLoad(const PageLoad&) = delete;
    PageLoad& operator=(const PageLoad&) = delete;
    // Waits for a running job; its result is dropped.
    ~PageLoad();

    // Starts `job` on a thread of its own; false, with nothing started, while
    // another job has not been collected. A job that throws is collected as
    // not taken.
    bool Start(Use use, Job job);
    // A job was started and not yet collected.
    bool Busy() const { return job_.valid(); }
    // GUI thread, once per frame: when the job has finished, applies its
    // result to the page and says what it was; nothing while it still runs
    // or when there is none.
    std::optional<Collected> Collect(DidUvuState& state, const CalibrationPageEnv& env);
    // Waits until a running job has finished (the shutdown's wait); Collect
    // still applies it afterwards.
    void Wait() const;

  private:
    Use use_ = Use::kOpenFile;
    std::future<Apply> job_;
};
