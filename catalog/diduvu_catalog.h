#pragma once

// Access to the built-in bright-star table: a view of the whole table,
// copies of it and a search by name; the stars around a sky position are
// chosen in astrometry/catalog_fov.h, which measures their separations. The
// table never changes, so every function may run on any thread at once.

#include <cstddef>
#include <string>
#include <vector>

#include "catalog_star.h"

// A contiguous run of catalogue stars; owns nothing. A view of the built-in
// table stays valid until the program exits.
struct CatalogView {
    const CatalogStar* data = nullptr;
    std::size_t count = 0;
};

// The whole table, brightest first (ascending magnitude, then HR number).
CatalogView GetBsc5Catalog();

// Replace `out` with copies of the whole table in table order. The path is not
// used: the table is built in and no file is read. False with the exception's
// text in `err` when copying fails.
bool LoadBsc5Catalog(std::vector<CatalogStar>& out, std::string* err);
bool LoadBsc5Catalog(const std::string& path, std::vector<CatalogStar>& out, std::string* err);

// Up to `maxResults` stars of `view` whose name contains `query` regardless of
// letter case, in view order; an empty query matches every star.
std::vector<CatalogStar> SearchCatalogByName(CatalogView view, const std::string& query,
                                             std::size_t maxResults);
