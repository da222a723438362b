// The review pages' background tasks wired to the program: batch
// re-classification over the program's classifier and database, and the
// cancel-and-wait that the shutdown runs for every page task. Started and
// stopped on the GUI thread; the tasks run on threads of their own.
#pragma once

#include <memory>
#include <vector>

#include "detector/meteor.h"
#include "meteor_list_state.h"
#include "reclassification.h"

// A job with the program's picture loader, classifier, row store and clock,
// and the threshold the re-classification buttons use: the configured
// threshold while it is 0 or more, else the last such one.
ReclassificationJob ProgramReclassificationJob();

// Starts a batch over the list (or only its ticked meteors) on a thread of
// its own; the state's flags show its progress and end. Call only while no
// batch of this state runs.
void StartYoloBatch(MeteorListUIState& state,
                    const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& meteors,
                    bool only_selected);
