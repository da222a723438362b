#include "bsc5_catalog_data.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <new>

namespace {

// A star as the generator writes it. Plain values only, so the rows are constant data in the
// program image: nothing is parsed, read or relocated when the program loads.
struct Bsc5Row {
    std::int32_t id;
    char name[11];
    double ra_rad;
    double dec_rad;
    float mag;
    float bv;
    std::uint32_t color;
};

constexpr Bsc5Row kBsc5Rows[] = {
#include "bsc5_catalog_rows.inc"
};
static_assert(std::size(kBsc5Rows) == kBsc5CatalogSize);

// The table's storage is zero-filled until its constructor makes every record in one pass,
// straight from its row, so each field is written once. No name is longer than the inline
// buffer of std::string, so building the table allocates nothing.
union Bsc5Table {
    Bsc5Table() {
        for (std::size_t i = 0; i < kBsc5CatalogSize; ++i) {
            const Bsc5Row& row = kBsc5Rows[i];
            new (&stars[i])
                CatalogStar{row.id, row.name, row.ra_rad, row.dec_rad, row.mag, row.bv, row.color};
        }
    }
    ~Bsc5Table() { std::destroy(std::begin(stars), std::end(stars)); }

    CatalogStar stars[kBsc5CatalogSize];
};

Bsc5Table bsc5_table;

}  // namespace

constinit const CatalogStar (&kBsc5CatalogData)[kBsc5CatalogSize] = bsc5_table.stars;
