#pragma once

// Sky quantities of one detected meteor from its camera's active calibration:
// the RA/Dec of its start and end, its angular speed, its peak magnitude and
// its shower association.

#include <Simd/Simd.h>

#include "config/config.h"
#include "detector/meteor.h"
#include "storage/calibration_store.h"

// `image` is the meteor's stacked image; only its size and whether it holds
// pixels are read. Works only with a converged calibration made for the same
// image size. True when the sky and shower fields were written; false, with
// the meteor unchanged, when a precondition fails. `speed` becomes arcseconds
// per second only for a positive duration, and `magnitude` is set only with
// valid photometry and a track sample of positive brightness.
bool ComputeMeteorAstrometry(Simd::Motion::Meteor& meteor, const CalibrationStore* store,
                             const Config& cfg, const Simd::View<Simd::MiAllocator>& image);
