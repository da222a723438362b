#include "bsc5_catalog_data.h"

#include <iterator>

// The table is constant-initialised: the compiler builds every record, so the program carries
// it ready-made and runs no code to fill it. That holds because every name fits in the inline
// buffer of std::string; a longer one would need the heap, and constinit would reject the
// table at compile time.
constinit const CatalogStar kBsc5CatalogData[] = {
#include "bsc5_catalog_rows.inc"
};
static_assert(std::size(kBsc5CatalogData) == kBsc5CatalogSize);
