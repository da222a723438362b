// The preview pane of the meteor lists and the file-detection page: the
// selected meteor's picture (or, without one, the maximum stack of the frames
// it still keeps) as a texture scaled to the pane's width, the classified
// region and confidence over it, and frame-by-frame playback of the event's
// clip through the video-reader plug-ins, with play, pause, step and delete
// buttons and their keys. GUI thread only; everything works on a list state.
// Only meteors the event consumer has finished with reach these functions;
// the stack of kept frames checks it once more itself, since the consumer
// works on any other meteor's frames on its own thread.
#pragma once

#include <memory>
#include <string>

#include "detector/meteor.h"
#include "meteor_list_state.h"

// A video reader of the configured type is loaded (any, when none is
// configured).
bool VideoReaderAvailable();
// Not empty and naming an existing regular file.
bool IsUsablePath(const std::string& path);

// Makes the meteor the selected one and `row` (-1: unknown) the current and
// scroll-target row, stops playback and loads its preview and, when missing,
// its classification row. A null meteor does nothing.
void loadMeteorPreviewImage(MeteorListUIState& state,
                            const std::shared_ptr<Simd::Motion::Meteor>& meteor, int row);
// Loads an image file into the texture; false (w and h unchanged) when it
// cannot be read.
bool LoadPreviewImageToTexture(const std::string& path, unsigned int& tex, int& w, int& h);
// Shows the selected meteor's picture again after playback.
void RestoreSelectedPicture(MeteorListUIState& state);
// Opens the state's reader on a clip (not playing yet); false when no reader
// is available, the path is not usable or the clip cannot be opened.
bool OpenVideoPlayback(MeteorListUIState& state, const std::string& path);
// Ends playback and shows the picture again.
void StopPreviewPlayback(MeteorListUIState& state);
// Advances playback by at most one frame and draws the pane.
void drawMeteorPreview(MeteorListUIState& state, bool show_play_controls, bool show_delete);
