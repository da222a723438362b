// The meteor list view of the Latest and History pages: an optional toolbar,
// the five-column table with tick boxes, keyboard navigation, the preview
// pane, the confirmation popups for deleting one or the ticked meteors, the
// batch classification and the radiant popup. GUI thread only. The list
// belongs to the calling page; the view reads it through a copy taken under
// live_mtx each frame and erases deleted meteors from it under live_mtx (and
// from the other review lists, DeleteMeteorEvents); a selected meteor that
// left the list is no longer shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "meteor_list_state.h"

using MeteorPtrList = std::vector<std::shared_ptr<Simd::Motion::Meteor>>;

// The two confirmation popups: a translated title over a fixed id.
std::string ConfirmDeleteTitle();
std::string ConfirmDeleteBatchTitle();

// `latest`: the view draws its own toolbar and a preview without buttons
// (Latest page); otherwise no toolbar and a preview with play, step and
// delete (History page, whose toolbar is its own). `caption` (may be null)
// is a line above the table saying what the list holds; `empty_hint` (may
// be null) takes the preview's place while the list is empty and says what
// to do.
void drawMeteorListUI(MeteorListUIState& state, MeteorPtrList& meteors, bool latest,
                      const char* caption = nullptr, const char* empty_hint = nullptr);

// "Select All", "Select None", the ticked count and "Delete Selected"; true
// when "Delete Selected" was clicked.
bool DrawMeteorSelectionControls(MeteorListUIState& state, const MeteorPtrList& meteors);

// The selected meteor's clip can be played.
bool CanPlaySelected(const std::shared_ptr<Simd::Motion::Meteor>& meteor);
