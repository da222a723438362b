#pragma once

// The calibration records the calibration store and the camera record carry
// are the astrometry subsystem's own.

#include "astrometry/DidUvuModel.h"
