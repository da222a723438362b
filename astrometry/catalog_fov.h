// The catalogue stars around a sky position: what a field of view can show.
// A pure function over a view of the catalogue, safe on any thread; angles
// are radians.
#pragma once

#include <vector>

#include "catalog/diduvu_catalog.h"

// The stars of `view` no fainter than `maxMag` within `radius` of (ra, dec),
// all radians, in view order.
std::vector<CatalogStar> FilterCatalogByFov(CatalogView view, double ra, double dec, double radius,
                                            float maxMag);
