// The picture that the preview pane falls back on when a meteor's event
// picture is missing: the per-pixel maximum of the frames the meteor still
// keeps. Until the event consumer publishes a meteor in the list of finished
// meteors (under that list's mutex) it restores, stacks and lets go of the
// meteor's frames on its own thread, and afterwards it never touches the
// meteor again; so only a published meteor's frames are read here, taken
// under the same mutex. Any thread; the image is the caller's own copy.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "detector/meteor.h"
#include "ui/common/gui_image.h"

// The stack of the meteor's kept frames as the event consumer builds it
// (colour view when a frame has one, frames of another size or format than
// the first usable one left out), in a new Gray8 or Bgr24 image. Empty when
// `meteor` is not in `finished` (read under `finished_mtx`), or keeps no
// frame with pixels.
GuiImage StackFinishedMeteorFrames(
    const Simd::Motion::Meteor& meteor,
    const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& finished, std::mutex& finished_mtx);
