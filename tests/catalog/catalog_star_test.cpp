/*
 * Checks the default values, member order, copy and move behaviour and JSON form of CatalogStar.
 * The plain tests compare members with exact equality, since values are only stored and read back,
 * never computed. The JSON test sends stars through the local ToJson helper and compares the
 * dumped text, so a change of a member's type shows up even when its value stays equal.
 */
#include "catalog/catalog_star.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// The JSON library keeps floating-point numbers as double, so mag and bv are widened here, while
// ra_rad and dec_rad go in unchanged.
nlohmann::json ToJson(const CatalogStar& star) {
    return {{"id", star.id},           {"name", star.name}, {"ra_rad", star.ra_rad},
            {"dec_rad", star.dec_rad}, {"mag", star.mag},   {"bv", star.bv},
            {"color", star.color}};
}

TEST(CatalogStar, MadeWithoutValuesIsAnUnknownStarOutsideTheCatalogue) {
    const CatalogStar star;
    EXPECT_EQ(star.id, -1);
    EXPECT_EQ(star.name, "");
    EXPECT_EQ(star.ra_rad, 0.0);
    EXPECT_EQ(star.dec_rad, 0.0);
    EXPECT_EQ(star.mag, 99.0f);
    EXPECT_EQ(star.bv, 99.0f);
    EXPECT_EQ(star.color, 0xFFFFFFFFu);
}

TEST(CatalogStar, TakesAllSevenValuesInMemberOrder) {
    const CatalogStar star{6406, "64Alp1Her", 4.514505004, 0.251157727, 3.48f, 1.44f, 0xFFFFFF};
    EXPECT_EQ(star.id, 6406);
    EXPECT_EQ(star.name, "64Alp1Her");
    EXPECT_EQ(star.ra_rad, 4.514505004);
    EXPECT_EQ(star.dec_rad, 0.251157727);
    EXPECT_EQ(star.mag, 3.48f);
    EXPECT_EQ(star.bv, 1.44f);
    EXPECT_EQ(star.color, 0x00FFFFFFu);
}

TEST(CatalogStar, CopyOwnsItsNameOfAnyLength) {
    const CatalogStar original{2491, "9Alp CMa", 1.767793094, -0.291751177, -1.46f, 0.0f, 0xFFFFFF};
    CatalogStar copy = original;
    const std::string long_name(1000, 'x');
    copy.name = long_name;
    EXPECT_EQ(original.name, "9Alp CMa");
    EXPECT_EQ(copy.name, long_name);

    // From here on only `moved` is read, because the content of a moved-from string is
    // unspecified.
    CatalogStar moved = std::move(copy);
    EXPECT_EQ(moved.name, long_name);
    EXPECT_EQ(moved.id, 2491);
}

TEST(CatalogStar, DefaultColourDiffersFromTableWhiteInTheTopByte) {
    EXPECT_NE(CatalogStar{}.color, 0x00FFFFFFu);
    // Shifting out the lower 24 bits leaves 0xFF for the default and 0 for 0x00FFFFFF, so the two
    // whites stay distinguishable.
    EXPECT_EQ(CatalogStar{}.color >> 24, 0xFFu);
}

// Single-precision values are widened to double exactly as stored, not rounded back to the
// two decimals they were made from; readers of the JSON get the very same float back.
TEST(CatalogStar, JsonWidensStoredSinglePrecisionValues) {
    const CatalogStar star{6406, "64Alp1Her", 4.514505004, 0.251157727, 3.48f, 99.0f, 0xFFFFFF};
    const nlohmann::json json = ToJson(star);
    EXPECT_EQ(json["mag"].dump(), "3.4800000190734863");
    // 99 has an exact single-precision form, so it gains no stray digits as 3.48 does.
    EXPECT_EQ(json["bv"].dump(), "99.0");
    EXPECT_EQ(json["color"].dump(), "16777215");
    EXPECT_EQ(json["ra_rad"].dump(), "4.514505004");
    EXPECT_TRUE(json["id"].is_number_integer());
    EXPECT_TRUE(json["color"].is_number_unsigned());
    EXPECT_EQ(json["mag"].get<float>(), 3.48f);

    const nlohmann::json unknown = ToJson(CatalogStar{});
    EXPECT_EQ(unknown["id"].dump(), "-1");
    // The colour must stay unsigned: as a signed 32-bit number the same bits would print as -1.
    EXPECT_EQ(unknown["color"].dump(), "4294967295");
    EXPECT_EQ(unknown["mag"].dump(), "99.0");
}

}  // namespace
