#pragma once

// Comparing two Auto Solve results field by field, bit for bit (a NaN equals
// the same NaN, 0 and -0 differ), and printing two results side by side: for
// the checks and the benchmark that hold the parallel search to the
// one-thread one.

#include <string>

#include "astrometry/diduvu_auto_solve.h"

// True when every field of the two results, every element of their lists and
// every coefficient of their solutions have the same bits. Otherwise false,
// with the first field that differs and both values in `difference` (may be
// null).
bool SameAutoSolveResult(const AutoSolveResult& a, const AutoSolveResult& b,
                         std::string* difference);

// A table of the results' main fields: status, outcome, crop, anchors, rms
// values, model, pointing (degrees and arcseconds per pixel), the distortion
// coefficients, the field centre and field of view, the list sizes.
std::string AutoSolveResultsSideBySide(const AutoSolveResult& a, const AutoSolveResult& b,
                                       const std::string& name_a, const std::string& name_b);
