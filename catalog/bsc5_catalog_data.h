// The built-in star table the catalogue serves: its size and the table
// itself, generated from the Yale Bright Star Catalogue. Constant data.
#pragma once

#include <cstddef>

#include "catalog_star.h"

inline constexpr std::size_t kBsc5CatalogSize = 9096;

// Every star of the Yale Bright Star Catalogue, 5th revised edition, that has a J2000 position
// and a V magnitude, in ascending magnitude and, within one magnitude, ascending HR number.
// Complete before any code of the program runs and never written afterwards, so any thread may
// read it without a lock. Read it through the catalogue's access operations, which hand out
// views of this one table. It holds kBsc5CatalogSize records.
extern const CatalogStar kBsc5CatalogData[];
