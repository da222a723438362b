/*
 * Names a meteor for the log, falling back to the raw event time when the local form cannot be
 * made.
 */
#include "meteor_name.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "pipeline/local_time.h"

std::string MeteorName(const Simd::Motion::Meteor& meteor) {
    try {
        return fmt::format("of camera {} at {:%Y-%m-%d %H:%M:%S}", meteor.camid,
                           tw::LocalTime(meteor.eventTime));
    } catch (...) {
        // Whatever the conversion or formatting throws ends here.
        return fmt::format("of camera {} at {}", meteor.camid, meteor.eventTime);
    }
}

void LogMeteorNotSaved(const Simd::Motion::Meteor& meteor, const std::string& why) {
    spdlog::error("Meteor {} not saved: {}", MeteorName(meteor), why);
}
