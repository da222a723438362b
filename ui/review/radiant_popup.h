// The radiant popup of the meteor lists: the listed meteors' tracks on a map
// of right ascension against declination, extended backwards, with the
// points where two backward rays meet and the associated showers' radiants.
// It draws a snapshot taken when it opens. GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include "detector/meteor.h"
#include "meteor_list_state.h"

// Takes the snapshot and asks for the popup at the next draw.
void openRadiantViewPopup(MeteorListUIState& state,
                          const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& meteors);
// Opens the popup when asked and draws it while it is open; every frame.
void drawRadiantViewPopup(MeteorListUIState& state);
