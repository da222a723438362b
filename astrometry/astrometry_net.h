#pragma once

// The parts of the Astrometry.net library that blind solving uses: index
// files, the quad solver, field lists, match records and SIP/TAN world
// coordinates. A C library, so its headers are wrapped here once.

extern "C" {
#include <astrometry/index.h>
#include <astrometry/matchobj.h>
#include <astrometry/sip.h>
#include <astrometry/solver.h>
#include <astrometry/starutil.h>
#include <astrometry/starxy.h>
#include <astrometry/verify.h>
}
