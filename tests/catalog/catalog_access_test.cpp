/*
 * Exercises the functions that hand out, copy, filter and search the star table. Small hand-made
 * star lists test exact limits, while the real table serves for order and size. Results are mostly
 * reduced to their ids, in order, so one vector comparison covers both which stars came back and
 * in what sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_astrometry.h"
#include "catalog/diduvu_catalog.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

std::vector<int> Ids(const std::vector<CatalogStar>& stars) {
    std::vector<int> ids;
    for (const CatalogStar& s : stars) ids.push_back(s.id);
    return ids;
}

// Leaves bv and color unassigned, so tests using such stars should not depend on them.
CatalogStar Star(int id, double ra, double dec, float mag, const char* name = "") {
    CatalogStar s;
    s.id = id;
    s.name = name;
    s.ra_rad = ra;
    s.dec_rad = dec;
    s.mag = mag;
    return s;
}

TEST(CatalogAccess, ViewOfTheWholeTable) {
    const CatalogView view = GetBsc5Catalog();
    ASSERT_EQ(view.count, 9096u);
    EXPECT_EQ(view.data[0].id, 2491);
    EXPECT_EQ(view.data[0].name, "9Alp CMa");
    EXPECT_FLOAT_EQ(view.data[0].mag, -1.46f);
    EXPECT_EQ(GetBsc5Catalog().data, view.data);  // the one table, never a copy
}

TEST(CatalogAccess, LoadCopiesTheTableWhateverThePath) {
    const CatalogView view = GetBsc5Catalog();
    // Starts with a star that is not in the table; the size check below fails if loading appends
    // instead of replacing.
    std::vector<CatalogStar> out = {Star(-7, 0, 0, 1)};
    std::string err = "untouched";
    ASSERT_TRUE(LoadBsc5Catalog("/nonexistent/catalog.dat", out, &err));
    ASSERT_EQ(out.size(), view.count);
    EXPECT_EQ(err, "untouched");
    for (std::size_t i = 0; i < view.count; ++i) ASSERT_EQ(out[i].id, view.data[i].id);
    // The copy must have its own storage, so changing it cannot affect the shared table.
    EXPECT_NE(out.data(), view.data);

    std::vector<CatalogStar> again;
    // The overload without a path must accept a null error pointer and deliver the same stars.
    ASSERT_TRUE(LoadBsc5Catalog(again, nullptr));
    EXPECT_EQ(Ids(again), Ids(out));
}

TEST(CatalogAccess, FieldFilterBoundaries) {
    const double ra0 = 1.0, dec0 = 0.5;
    const CatalogStar near = Star(10, ra0 + 0.01, dec0, 3.0f);
    const std::vector<CatalogStar> stars = {
        Star(1, ra0, dec0, 2.0f),          // exactly at the position
        near,                              // the star that sets the radius below
        Star(11, ra0 + 0.02, dec0, 3.0f),  // just outside that radius
        Star(12, ra0, dec0, 6.5f),         // at the magnitude limit
        Star(13, ra0, dec0, 6.51f),        // fainter than the limit
    };
    // The view only points into stars, so the vector must stay alive and unchanged while the cases
    // run.
    const CatalogView view{stars.data(), stars.size()};
    // Measuring the radius with AngularSep avoids a hand-computed limit that could miss by a
    // rounding error. At declination 0.5 the step of 0.01 in right ascension is only about 0.0088
    // radians on the sky.
    const double radius = AngularSep(near.ra_rad, near.dec_rad, ra0, dec0);

    struct Case {
        const char* label;
        CatalogView view;
        double radius;
        float max_mag;
        std::vector<int> want;
    };
    // Each rejecting case isolates one cause: the negative radius comes with a limit of 99 that
    // admits all the stars, and the limit of -1.5 comes with a radius that covers them all.
    const Case cases[] = {
        {"star at exactly the radius is in", view, radius, 6.5f, {1, 10, 12}},
        {"radius zero keeps the exact position", view, 0.0, 6.5f, {1, 12}},
        {"negative radius keeps nothing", view, -0.1, 99.0f, {}},
        {"limit brighter than every star", view, 1.0, -1.5f, {}},
        {"empty view", CatalogView{stars.data(), 0}, 1.0, 99.0f, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ids(FilterCatalogByFov(c.view, ra0, dec0, c.radius, c.max_mag)), c.want)
            << c.label;
    }
}

TEST(CatalogAccess, FieldFilterOverTheTableKeepsTableOrder) {
    const CatalogView view = GetBsc5Catalog();
    const double ra = 5.2, dec = 0.7, radius = 30.0 * kDeg;
    const std::vector<CatalogStar> result = FilterCatalogByFov(view, ra, dec, radius, 6.5f);

    // Builds the expected list with a plain loop in table order, so the comparison also catches a
    // filter that reorders its result.
    std::vector<int> expected;
    for (std::size_t i = 0; i < view.count; ++i) {
        const CatalogStar& s = view.data[i];
        if (s.mag <= 6.5f && AngularSep(s.ra_rad, s.dec_rad, ra, dec) <= radius)
            expected.push_back(s.id);
    }
    EXPECT_EQ(Ids(result), expected);
    // Keeps the comparison above from passing on two empty or nearly empty lists.
    EXPECT_GT(result.size(), 300u);
    EXPECT_TRUE(
        std::is_sorted(result.begin(), result.end(),
                       [](const CatalogStar& a, const CatalogStar& b) { return a.mag < b.mag; }));
    EXPECT_GE(result.capacity(), view.count);  // room for the whole view, reserved once
}

TEST(CatalogAccess, NameSearch) {
    const CatalogView view = GetBsc5Catalog();

    // An empty text matches each name, so the limit alone decides and the first five table rows
    // come back.
    const std::vector<CatalogStar> brightest = SearchCatalogByName(view, "", 5);
    EXPECT_EQ(Ids(brightest), (std::vector<int>{2491, 2326, 5340, 5459, 7001}));

    // Lower-case text has to find "9Alp CMa", so the search ignores case and matches inside a
    // name.
    const std::vector<CatalogStar> sirius = SearchCatalogByName(view, "alp cma", 10);
    ASSERT_EQ(sirius.size(), 1u);
    EXPECT_EQ(sirius[0].id, 2491);

    // The limit of 1000 is far above the number of possible matches: HR36, HR360 to HR369 and
    // HR3600 to HR3699 are at most 111 names.
    const std::vector<CatalogStar> hr36 = SearchCatalogByName(view, "HR36", 1000);
    EXPECT_FALSE(hr36.empty());
    for (const CatalogStar& s : hr36) {
        std::string lowered = s.name;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lowered.find("hr36"), std::string::npos) << s.name;
    }
    const std::vector<int> hr36_ids = Ids(hr36);
    EXPECT_NE(std::find(hr36_ids.begin(), hr36_ids.end(), 365), hr36_ids.end());

    EXPECT_EQ(SearchCatalogByName(view, "hr", 3).size(), 3u);  // the limit stops the search
    EXPECT_TRUE(SearchCatalogByName(view, "", 0).empty());     // a limit of 0 finds nothing
    EXPECT_TRUE(SearchCatalogByName(view, "no such star", 10).empty());
    // Converting -1 gives the largest size_t. The limit must act only as an upper bound, since
    // reserving that many elements would throw.
    EXPECT_EQ(SearchCatalogByName(view, "", static_cast<std::size_t>(-1)).size(), view.count);
}

}  // namespace
