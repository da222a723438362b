// How log lines name a meteor that has no event (and so no file stem) yet:
// its camera and its event time in the process's local time, to the second.
// Used by the event consumer and by a stop that gives meteors up, so that a
// meteor is named the same way wherever the log speaks of it. Safe from any
// thread (pipeline/local_time.h).
#pragma once

#include <string>

#include "detector/meteor.h"

// "of camera <id> at <yyyy-mm-dd hh:mm:ss>", or the event time in Unix
// seconds when it cannot be shown as a local time. Never throws for the
// time.
std::string MeteorName(const Simd::Motion::Meteor& meteor);

// The one error line of a meteor that is not saved: "Meteor <name> not
// saved: <why>".
void LogMeteorNotSaved(const Simd::Motion::Meteor& meteor, const std::string& why);
