/*
 * Pins down the contents of the star table by reading it as it stands and comparing exact counts,
 * extremes, order and sample records with literals. The table's order, ascending magnitude and
 * then HR number, carries much of the file: tests that look at the first match, the last entry or
 * a run of equal magnitudes rely on it. Positions are checked twice, as stored radians and as
 * values recomputed from hours, degrees, minutes and seconds, with both rounded to nine decimals
 * so that they can be compared for equality. Colours are checked against a small rule on the B-V
 * index plus a list of exceptions. The tests only read the table, so they can run in any order.
 */
#include "catalog/bsc5_catalog_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kPaleYellow = 0xFFD980;
constexpr std::uint32_t kOrange = 0xFF9933;

// A view over the table's own storage, not a copy, so the addresses of its elements are those of
// the real records. Tests that index kBsc5CatalogData directly get no bounds check and must use a
// known position or a checked IndexOf result.
std::span<const CatalogStar> Table() {
    return {kBsc5CatalogData, kBsc5CatalogSize};
}

// Position in the table of the star with this HR number, or -1.
int IndexOf(int hr) {
    const auto table = Table();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [hr](const CatalogStar& star) { return star.id == hr; });
    // The search is linear because the table is ordered by magnitude, not by HR number. Callers
    // must rule out -1 before using the result as an index.
    return it == table.end() ? -1 : static_cast<int>(it - table.begin());
}

bool HasHrName(const CatalogStar& star) {
    return star.name == "HR" + std::to_string(star.id);
}

// 99 marks a star without a B-V value. It is exactly representable as a float, so plain equality
// is enough.
bool HasNoBv(const CatalogStar& star) {
    return star.bv == 99.0f;
}

// The double nearest to `value` rounded to nine decimals.
double RoundedToNineDecimals(double value) {
    // Rounding to a common grid removes last-bit differences, so recomputed and stored angles can
    // be compared with ==. For example 0.0013962634 becomes 1396263.4, rounds to 1396263 and
    // returns as 0.001396263.
    return std::round(value * 1e9) / 1e9;
}

// One hour is 15 degrees. 6h 45m 8.9s is about 6.752472 hours, then 101.287083 degrees, then
// 1.767793 radians. Dividing by 60.0 and 3600.0 keeps the division in floating point.
double RightAscensionRad(int hours, int minutes, double seconds) {
    return (hours + minutes / 60.0 + seconds / 3600.0) * 15 * std::numbers::pi / 180;
}

double DeclinationRad(int sign, int degrees, int minutes, int seconds) {
    return sign * (degrees + minutes / 60.0 + seconds / 3600.0) * std::numbers::pi / 180;
}

TEST(Bsc5CatalogData, HoldsEveryStarWithAPositionOnceAndNoOther) {
    // Stops the test on a wrong size, which also guarantees that the set is not empty when its
    // first and last elements are dereferenced below.
    ASSERT_EQ(Table().size(), 9096u);
    std::set<int> ids;
    for (const CatalogStar& star : Table()) {
        // insert reports false in second when the number is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(ids.insert(star.id).second) << "HR " << star.id << " twice";
    }
    // Of the 9110 numbers from 1 on, 14 are unused, which leaves the 9096 records asserted above.
    // The loop cannot see numbers outside that range; the checks on the smallest and largest id do
    // that.
    std::set<int> absent;
    for (int hr = 1; hr <= 9110; ++hr) {
        if (!ids.contains(hr)) absent.insert(hr);
    }
    EXPECT_EQ(absent, (std::set<int>{92, 95, 182, 1057, 1841, 2472, 2496, 3515, 3671, 6309, 6515,
                                     7189, 7539, 8296}));
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 9110);

    ASSERT_EQ(IndexOf(1), 8916);
    EXPECT_EQ(kBsc5CatalogData[8916].name, "HR1");
    ASSERT_EQ(IndexOf(9110), 4102);
    EXPECT_EQ(kBsc5CatalogData[4102].name, "HR9110");
}

// Comparing neighbours is enough, since a strict order between each adjacent pair extends to the
// whole table. Being strict, it also rejects two records with the same magnitude and HR number.
TEST(Bsc5CatalogData, StandsInAscendingMagnitudeThenHrNumber) {
    const auto table = Table();
    for (std::size_t i = 1; i < table.size(); ++i) {
        const CatalogStar& before = table[i - 1];
        const CatalogStar& after = table[i];
        EXPECT_TRUE(before.mag < after.mag || (before.mag == after.mag && before.id < after.id))
            << "index " << i;
    }
}

TEST(Bsc5CatalogData, MeetsTheCountsOfACompleteTable) {
    const auto table = Table();
    // The two name counts add up to the whole table, 5953 + 3143 = 9096, so each name is either
    // exactly HR plus the star's own number or does not begin with HR at all.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), HasHrName), 5953);
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const CatalogStar& star) { return star.name.rfind("HR", 0) != 0; }),
              3143);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), HasNoBv), 310);

    std::map<std::uint32_t, int> per_colour;
    for (const CatalogStar& star : table) ++per_colour[star.color];
    // Comparing the whole map also rejects a fourth colour, which would appear as an extra key.
    EXPECT_EQ(per_colour,
              (std::map<std::uint32_t, int>{{kWhite, 6301}, {kPaleYellow, 2762}, {kOrange, 33}}));

    std::set<float> magnitudes;
    for (const CatalogStar& star : table) magnitudes.insert(star.mag);
    EXPECT_EQ(magnitudes.size(), 528u);

    // Walks the runs of equal magnitude. It needs equal magnitudes to be adjacent, which the sort
    // order provides; end carries over from one run to the next, so each star is passed once. With
    // 528 distinct magnitudes and 425 runs of two or more, 103 magnitudes belong to a single star.
    int runs = 0;
    std::size_t longest = 0;
    float longest_mag = 0;
    for (std::size_t begin = 0, end = 0; begin < table.size(); begin = end) {
        while (end < table.size() && table[end].mag == table[begin].mag) ++end;
        if (end - begin >= 2) ++runs;
        // The strict comparison keeps the first run if a later one has the same length.
        if (end - begin > longest) {
            longest = end - begin;
            longest_mag = table[begin].mag;
        }
    }
    EXPECT_EQ(runs, 425);
    EXPECT_EQ(longest, 93u);
    EXPECT_EQ(longest_mag, 6.37f);
}

TEST(Bsc5CatalogData, KeepsEveryFieldInItsRange) {
    const auto table = Table();
    for (const CatalogStar& star : table) {
        SCOPED_TRACE("HR " + std::to_string(star.id));
        EXPECT_GE(star.ra_rad, 0.0);
        EXPECT_LT(star.ra_rad, 2 * std::numbers::pi);
        EXPECT_LE(std::abs(star.dec_rad), std::numbers::pi / 2);
        // A value that rounding leaves unchanged has no digits beyond the ninth decimal, apart
        // from what a double cannot represent.
        EXPECT_EQ(star.ra_rad, RoundedToNineDecimals(star.ra_rad));
        EXPECT_EQ(star.dec_rad, RoundedToNineDecimals(star.dec_rad));
        EXPECT_TRUE(std::isfinite(star.mag));
        EXPECT_TRUE(std::isfinite(star.bv));
        // Confirms that the float is the one nearest to a two-decimal value: 4.71f times 100 is
        // only close to 471, rounds to 471 and must come back as the same float. The 99 marker
        // passes too.
        EXPECT_EQ(star.mag, static_cast<float>(std::round(star.mag * 100.0) / 100.0));
        EXPECT_EQ(star.bv, static_cast<float>(std::round(star.bv * 100.0) / 100.0));
        // Colours take up the low 24 bits only, so the top byte has to stay clear.
        EXPECT_EQ(star.color >> 24, 0u);
    }

    // Finds both ends of the right ascension range in one pass. The literals fix the stored
    // values, and the recomputed angles show that the literals agree with the catalogue position.
    const auto by_ra = std::minmax_element(
        table.begin(), table.end(),
        [](const CatalogStar& a, const CatalogStar& b) { return a.ra_rad < b.ra_rad; });
    EXPECT_EQ(by_ra.first->id, 9077);
    EXPECT_EQ(by_ra.first->ra_rad, 0.001396263);
    EXPECT_EQ(by_ra.first->ra_rad, RoundedToNineDecimals(RightAscensionRad(0, 0, 19.2)));
    EXPECT_EQ(by_ra.second->id, 9076);
    EXPECT_EQ(by_ra.second->name, "Eps Tuc");
    EXPECT_EQ(by_ra.second->ra_rad, 6.282821697);
    EXPECT_EQ(by_ra.second->ra_rad, RoundedToNineDecimals(RightAscensionRad(23, 59, 55.0)));

    const auto by_dec = std::minmax_element(
        table.begin(), table.end(),
        [](const CatalogStar& a, const CatalogStar& b) { return a.dec_rad < b.dec_rad; });
    EXPECT_EQ(by_dec.first->id, 7228);
    EXPECT_EQ(by_dec.first->name, "Sig Oct");
    EXPECT_EQ(by_dec.first->dec_rad, -1.552581877);
    EXPECT_EQ(by_dec.second->id, 424);
    EXPECT_EQ(by_dec.second->name, "1Alp UMi");
    EXPECT_EQ(by_dec.second->dec_rad, 1.557953612);

    // The first and last records are the brightest and the faintest because of the table order.
    EXPECT_EQ(table.front().mag, -1.46f);
    EXPECT_EQ(table.back().mag, 7.96f);

    // The 99 marker has to be left out, or it would be reported as the largest B-V value.
    std::vector<float> bvs;
    for (const CatalogStar& star : table) {
        if (!HasNoBv(star)) bvs.push_back(star.bv);
    }
    EXPECT_EQ(*std::min_element(bvs.begin(), bvs.end()), -0.28f);
    EXPECT_EQ(*std::max_element(bvs.begin(), bvs.end()), 5.74f);
}

// One expected record together with its position in hours, degrees, minutes and seconds. The
// radians are given as literals as well, so a mistake in the conversion helpers cannot hide a
// wrong table value.
struct TellingRow {
    int index;
    int id;
    const char* name;
    double ra_rad;
    double dec_rad;
    float mag;
    float bv;
    std::uint32_t color;
    int ra_h, ra_m;
    double ra_s;
    int dec_sign, dec_d, dec_m, dec_s;
};

// The brightest five and the faintest three, with the catalogue position each comes from.
const TellingRow kTellingRows[] = {
    {0, 2491, "9Alp CMa", 1.767793094, -0.291751177, -1.46f, 0.00f, kWhite, 6, 45, 8.9, -1, 16, 42,
     58},
    {1, 2326, "Alp Car", 1.675305188, -0.919715794, -0.72f, 0.15f, kWhite, 6, 23, 57.1, -1, 52, 41,
     45},
    {2, 5340, "16Alp Boo", 3.733528342, 0.334797784, -0.04f, 1.23f, kPaleYellow, 14, 15, 39.7, 1,
     19, 10, 57},
    {3, 5459, "Alp1Cen", 3.837971753, -1.061775899, -0.01f, 0.71f, kWhite, 14, 39, 35.9, -1, 60, 50,
     7},
    {4, 7001, "3Alp Lyr", 4.873562865, 0.676901710, 0.03f, 0.00f, kWhite, 18, 36, 56.3, 1, 38, 47,
     1},
    {9093, 3313, "24    Cnc", 2.210757658, 0.428221380, 7.81f, 0.52f, kWhite, 8, 26, 40.1, 1, 24,
     32, 7},
    {9094, 365, "HR365", 0.332492495, 1.252167079, 7.83f, 0.78f, kWhite, 1, 16, 12.1, 1, 71, 44,
     38},
    {9095, 1894, "41The1Ori", 1.462884074, -0.093990828, 7.96f, 0.24f, kWhite, 5, 35, 16.1, -1, 5,
     23, 7},
};

TEST(Bsc5CatalogData, HoldsTheTellingRows) {
    for (const TellingRow& row : kTellingRows) {
        SCOPED_TRACE("index " + std::to_string(row.index));
        const CatalogStar& star = kBsc5CatalogData[row.index];
        EXPECT_EQ(star.id, row.id);
        EXPECT_EQ(star.name, row.name);
        EXPECT_EQ(star.ra_rad, row.ra_rad);
        EXPECT_EQ(star.dec_rad, row.dec_rad);
        EXPECT_EQ(star.mag, row.mag);
        EXPECT_EQ(star.bv, row.bv);
        EXPECT_EQ(star.color, row.color);
        // Checks the same field a second time by another route: the catalogue position must
        // convert and round to exactly the stored double.
        EXPECT_EQ(star.ra_rad,
                  RoundedToNineDecimals(RightAscensionRad(row.ra_h, row.ra_m, row.ra_s)));
        EXPECT_EQ(star.dec_rad, RoundedToNineDecimals(
                                    DeclinationRad(row.dec_sign, row.dec_d, row.dec_m, row.dec_s)));
    }
}

// The sign of a declination belongs to the whole angle, also when its degrees are 0.
TEST(Bsc5CatalogData, KeepsTheSignOfDeclinationsWithinOneDegreeSouth) {
    const int index = IndexOf(1852);
    // Indexing with -1 would read before the table, so a missing star ends the test here.
    ASSERT_GE(index, 0);
    const CatalogStar& star = kBsc5CatalogData[index];
    EXPECT_EQ(star.name, "34Del Ori");
    EXPECT_EQ(star.dec_rad, -0.005221443);
    EXPECT_EQ(star.dec_rad, RoundedToNineDecimals(DeclinationRad(-1, 0, 17, 57)));

    const auto table = Table();
    // Both bounds are strict, so a star exactly on the equator or exactly one degree south is not
    // counted.
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const CatalogStar& s) {
                                return s.dec_rad < 0 && s.dec_rad > -std::numbers::pi / 180;
                            }),
              74);
}

TEST(Bsc5CatalogData, NakedEyeStarsComeFirst) {
    const auto table = Table();
    // As the table is sorted by magnitude, the index of the first star fainter than 6.5 equals the
    // number of stars up to and including 6.5. The 49 stars at exactly 6.5 show that the limit is
    // inclusive; with an exclusive one the index would be 8355.
    const auto first_fainter = std::find_if(
        table.begin(), table.end(), [](const CatalogStar& star) { return star.mag > 6.5f; });
    EXPECT_EQ(first_fainter - table.begin(), 8404);
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const CatalogStar& star) { return star.mag == 6.5f; }),
              49);
}

TEST(Bsc5CatalogData, OrdersARunOfEqualMagnitudeByHrNumber) {
    const std::vector<int> expected{442,  699,  1306, 1729, 1762, 1834, 3046, 3642, 4166,
                                    4248, 4940, 5241, 7595, 8135, 8748, 8939, 8949};
    std::vector<int> ids;
    // Positions 1129 to 1145 are the 17 stars of magnitude 4.71. The checks on 1128 and 1146
    // further down prove that the run does not extend beyond them.
    for (int index = 1129; index <= 1145; ++index) {
        EXPECT_EQ(kBsc5CatalogData[index].mag, 4.71f) << "index " << index;
        ids.push_back(kBsc5CatalogData[index].id);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_LT(kBsc5CatalogData[1128].mag, 4.71f);
    EXPECT_GT(kBsc5CatalogData[1146].mag, 4.71f);
}

// The marker must be tested first, since 99 would otherwise count as orange. The thresholds then
// run from high to low and include their lower bound: 2.01 gives orange, 1.98 and 1.00 pale
// yellow, 0.99 and negative values white.
std::uint32_t ColourByBv(float bv) {
    if (bv == 99.0f) return kWhite;
    if (bv >= 2.0f) return kOrange;
    if (bv >= 1.0f) return kPaleYellow;
    return kWhite;
}

// An expected star looked up by HR number. A negative index means that its position is not
// checked.
struct ColourCase {
    int index;
    int id;
    const char* name;
    float mag;
    float bv;
    std::uint32_t color;
};

// Stars shown white although their B-V index would make them pale yellow or orange.
const ColourCase kWhiteWhateverBv[] = {
    {282, 6406, "64Alp1Her", 3.48f, 1.44f, kWhite}, {514, 868, "HR868", 4.00f, 2.11f, kWhite},
    {2082, 8621, "HR8621", 5.21f, 1.58f, kWhite},   {5428, 966, "HR966", 6.07f, 1.07f, kWhite},
    {7772, 7002, "HR7002", 6.40f, 1.32f, kWhite},   {8669, 6138, "HR6138", 6.57f, 1.57f, kWhite},
};

// Stars next to the colour thresholds, and the reddest star; index -1 where it does not matter.
const ColourCase kNearThresholds[] = {
    {-1, 8115, "64Zet Cyg", 3.20f, 0.99f, kWhite},
    {-1, 2990, "78Bet Gem", 1.14f, 1.00f, kPaleYellow},
    {-1, 5171, "HR5171", 6.51f, 1.98f, kPaleYellow},
    {-1, 8521, "Pi 1Gru", 6.62f, 2.01f, kOrange},
    {-1, 1607, "HR1607", 7.71f, 5.74f, kOrange},
    {-1, 4826, "29Gam Vir", 3.68f, 99.0f, kWhite},
};

TEST(Bsc5CatalogData, ColoursStarsByBvSaveSixWhiteOnes) {
    // The exception list comes from the same rows that are checked in detail below, so a star
    // added there is also exempted from the rule here.
    std::set<int> exceptions;
    for (const ColourCase& row : kWhiteWhateverBv) exceptions.insert(row.id);
    for (const CatalogStar& star : Table()) {
        const std::uint32_t expected = exceptions.contains(star.id) ? kWhite : ColourByBv(star.bv);
        EXPECT_EQ(star.color, expected) << "HR " << star.id;
    }

    // The two arrays differ in length and therefore in type; wrapping both as spans gives the list
    // a single element type.
    for (const auto& cases : {std::span<const ColourCase>(kWhiteWhateverBv),
                              std::span<const ColourCase>(kNearThresholds)}) {
        for (const ColourCase& row : cases) {
            SCOPED_TRACE("HR " + std::to_string(row.id));
            const int index = IndexOf(row.id);
            ASSERT_GE(index, 0);
            if (row.index >= 0) {
                EXPECT_EQ(index, row.index);
            }
            const CatalogStar& star = kBsc5CatalogData[index];
            EXPECT_EQ(star.name, row.name);
            EXPECT_EQ(star.mag, row.mag);
            EXPECT_EQ(star.bv, row.bv);
            EXPECT_EQ(star.color, row.color);
        }
    }
}

TEST(Bsc5CatalogData, SeparatesColoursCleanlyAtTheThresholds) {
    const auto table = Table();
    const auto count_bv = [&](float bv, std::uint32_t color) {
        return std::count_if(table.begin(), table.end(), [&](const CatalogStar& star) {
            return star.bv == bv && star.color == color;
        });
    };
    const auto count_any_colour = [&](float bv) {
        return std::count_if(table.begin(), table.end(),
                             [&](const CatalogStar& star) { return star.bv == bv; });
    };
    // Equal counts with and without the colour condition mean that all stars with this B-V value
    // have this colour. None has 1.99 or 2.00, so the nearest values around the orange threshold
    // are 1.98 and 2.01.
    EXPECT_EQ(count_bv(1.00f, kPaleYellow), 91);
    EXPECT_EQ(count_any_colour(1.00f), 91);
    EXPECT_EQ(count_bv(0.99f, kWhite), 46);
    EXPECT_EQ(count_any_colour(0.99f), 46);
    EXPECT_EQ(count_any_colour(1.99f), 0);
    EXPECT_EQ(count_any_colour(2.00f), 0);

    // The starting values lie outside the B-V range in the table, so the first star of each colour
    // replaces them. The white exceptions affect neither extreme, because stars are picked by
    // their stored colour.
    float reddest_yellow = -100;
    float bluest_orange = 100;
    for (const CatalogStar& star : table) {
        if (star.color == kPaleYellow) reddest_yellow = std::max(reddest_yellow, star.bv);
        if (star.color == kOrange) bluest_orange = std::min(bluest_orange, star.bv);
    }
    EXPECT_EQ(reddest_yellow, 1.98f);
    EXPECT_EQ(bluest_orange, 2.01f);
}

TEST(Bsc5CatalogData, TheBrightestStarWithoutBvIsGammaVirginis) {
    const auto table = Table();
    // The first match is the brightest one, because the table starts with the brightest star.
    const auto first = std::find_if(table.begin(), table.end(), HasNoBv);
    ASSERT_NE(first, table.end());
    EXPECT_EQ(first->id, 4826);
    EXPECT_EQ(first->name, "29Gam Vir");
    EXPECT_EQ(first->mag, 3.68f);
    EXPECT_EQ(first->color, kWhite);
}

TEST(Bsc5CatalogData, StoresAZeroBvAsPositiveZero) {
    const auto table = Table();
    int zeros = 0;
    for (const CatalogStar& star : table) {
        // This comparison is also true for -0.0f, so only signbit can tell the two zeros apart.
        if (star.bv == 0.0f) {
            ++zeros;
            EXPECT_FALSE(std::signbit(star.bv)) << "HR " << star.id;
        }
    }
    EXPECT_EQ(zeros, 122);
    EXPECT_EQ(kBsc5CatalogData[0].id, 2491);
    EXPECT_FALSE(std::signbit(kBsc5CatalogData[0].bv));
}

// Two-letter abbreviations carry a trailing blank because they are compared with a field that is
// always three columns wide.
const char* const kGreekLetters[] = {"Alp", "Bet", "Gam", "Del", "Eps", "Zet", "Eta", "The",
                                     "Iot", "Kap", "Lam", "Mu ", "Nu ", "Xi ", "Omi", "Pi ",
                                     "Rho", "Sig", "Tau", "Ups", "Phi", "Chi", "Psi", "Ome"};

const char* const kConstellations[] = {
    "And", "Ant", "Aps", "Aqr", "Aql", "Ara", "Ari", "Aur", "Boo", "Cae", "Cam", "Cnc", "CVn",
    "CMa", "CMi", "Cap", "Car", "Cas", "Cen", "Cep", "Cet", "Cha", "Cir", "Col", "Com", "CrA",
    "CrB", "Crv", "Crt", "Cru", "Cyg", "Del", "Dor", "Dra", "Equ", "Eri", "For", "Gem", "Gru",
    "Her", "Hor", "Hya", "Hyi", "Ind", "Lac", "Leo", "LMi", "Lep", "Lib", "Lup", "Lyn", "Lyr",
    "Men", "Mic", "Mon", "Mus", "Nor", "Oct", "Oph", "Ori", "Pav", "Peg", "Per", "Phe", "Pic",
    "Psc", "PsA", "Pup", "Pyx", "Ret", "Sge", "Sgr", "Sco", "Scl", "Sct", "Ser", "Sex", "Tau",
    "Tel", "Tri", "TrA", "Tuc", "UMa", "UMi", "Vel", "Vir", "Vol", "Vul"};

// A catalogue name is its 10-column field without the outer blanks; the constellation always
// fills the last columns, so right-aligning the name gives the field back.
struct NameColumns {
    std::string flamsteed;  // without its leading blanks
    std::string greek;
    char superscript;
    std::string constellation;
};

NameColumns SplitCatalogueName(const std::string& name) {
    // Pads on the left to ten columns: "9Alp CMa" becomes "  9Alp CMa" and splits into "9", "Alp",
    // a blank and "CMa". Limiting the size to 10 keeps the unsigned subtraction from wrapping
    // around on a longer name.
    const std::string field = std::string(10 - std::min<std::size_t>(name.size(), 10), ' ') + name;
    std::string flamsteed = field.substr(0, 3);
    // If all three columns are blank, find_first_not_of returns npos and erase clears the string,
    // so an empty flamsteed means that there is no number.
    flamsteed.erase(0, flamsteed.find_first_not_of(' '));
    return {flamsteed, field.substr(3, 3), field[6], field.substr(7, 3)};
}

TEST(Bsc5CatalogData, NamesAreShortPlainAndTrimmed) {
    std::set<std::string> shortest;
    int full_width = 0;
    for (const CatalogStar& star : Table()) {
        SCOPED_TRACE("HR " + std::to_string(star.id));
        // These stop the test on a bad length, so front and back are never called on an empty
        // name.
        ASSERT_GE(star.name.size(), 3u);
        ASSERT_LE(star.name.size(), 10u);
        EXPECT_NE(star.name.front(), ' ');
        EXPECT_NE(star.name.back(), ' ');
        // Taking the character as unsigned char matters, because isalnum is undefined for negative
        // values other than EOF.
        EXPECT_TRUE(std::all_of(star.name.begin(), star.name.end(),
                                [](unsigned char c) { return std::isalnum(c) || c == ' '; }));
        if (star.name.size() == 3) shortest.insert(star.name);
        if (star.name.size() == 10) ++full_width;
    }
    // HR numbers 3, 4 and 7 are missing here although those stars are in the table: they carry a
    // catalogue name instead.
    EXPECT_EQ(shortest, (std::set<std::string>{"HR1", "HR2", "HR5", "HR6", "HR8", "HR9"}));
    EXPECT_EQ(full_width, 77);

    const std::string cancri = kBsc5CatalogData[9093].name;
    EXPECT_EQ(cancri, "24    Cnc");
    EXPECT_EQ(cancri.size(), 9u);
    // The four inner blanks are the empty Greek field, three columns, and the empty digit column.
    // Trimming must touch the ends only.
    EXPECT_EQ(std::count(cancri.begin(), cancri.end(), ' '), 4);
    for (const char* name : {"133    Tau", "112Bet Tau"}) {
        EXPECT_TRUE(std::any_of(Table().begin(), Table().end(), [&](const CatalogStar& star) {
            return star.name == name;
        })) << name;
    }
}

TEST(Bsc5CatalogData, CatalogueNamesFollowTheCatalogueColumns) {
    const std::set<std::string> greek(std::begin(kGreekLetters), std::end(kGreekLetters));
    const std::set<std::string> iau(std::begin(kConstellations), std::end(kConstellations));
    ASSERT_EQ(iau.size(), 88u);

    int flamsteed_only = 0, flamsteed_greek = 0, flamsteed_greek_digit = 0;
    int greek_only = 0, greek_digit = 0;
    std::set<std::string> constellations_seen;
    for (const CatalogStar& star : Table()) {
        // Names made from the HR number do not follow the column layout and would be split into
        // nonsense.
        if (HasHrName(star)) continue;
        SCOPED_TRACE(star.name);
        const NameColumns columns = SplitCatalogueName(star.name);
        const std::string& flamsteed = columns.flamsteed;
        // all_of is true for an empty string, so a name without a number passes.
        EXPECT_TRUE(std::all_of(flamsteed.begin(), flamsteed.end(),
                                [](unsigned char c) { return std::isdigit(c); }));
        const bool has_greek = columns.greek != "   ";
        const bool has_digit = columns.superscript != ' ';
        EXPECT_TRUE(!has_greek || greek.contains(columns.greek));
        // A digit is accepted only after a Greek letter, and 0 is not a valid one.
        EXPECT_TRUE(!has_digit ||
                    (has_greek && columns.superscript >= '1' && columns.superscript <= '9'));
        EXPECT_TRUE(iau.contains(columns.constellation));
        constellations_seen.insert(columns.constellation);

        const bool has_flamsteed = !flamsteed.empty();
        // The five cases exclude each other. Their expected counts add up to 3143, the number of
        // names that are not HR names, so no name lacks both a number and a Greek letter.
        if (has_flamsteed && !has_greek) ++flamsteed_only;
        if (has_flamsteed && has_greek && !has_digit) ++flamsteed_greek;
        if (has_flamsteed && has_greek && has_digit) ++flamsteed_greek_digit;
        if (!has_flamsteed && has_greek && !has_digit) ++greek_only;
        if (!has_flamsteed && has_greek && has_digit) ++greek_digit;
    }
    EXPECT_EQ(constellations_seen, iau);
    EXPECT_EQ(flamsteed_only, 1579);
    EXPECT_EQ(flamsteed_greek, 762);
    EXPECT_EQ(flamsteed_greek_digit, 213);
    EXPECT_EQ(greek_only, 444);
    EXPECT_EQ(greek_digit, 145);
}

TEST(Bsc5CatalogData, SharedNamesBelongToNeighbouringHrNumbers) {
    std::map<std::string, std::vector<int>> ids_by_name;
    for (const CatalogStar& star : Table()) ids_by_name[star.name].push_back(star.id);

    std::map<std::size_t, int> names_by_sharing;
    int records = 0;
    // The reference matters: the sort below changes the vectors in the map, and the lookups by
    // name after the loop expect sorted ids.
    for (auto& [name, ids] : ids_by_name) {
        if (ids.size() < 2) continue;
        ++names_by_sharing[ids.size()];
        records += static_cast<int>(ids.size());
        std::sort(ids.begin(), ids.end());
        // Sorted distinct numbers are consecutive exactly when last minus first is the count minus
        // one, as in 2358 - 2356 = 3 - 1.
        EXPECT_EQ(ids.back() - ids.front(), static_cast<int>(ids.size()) - 1) << name;
    }
    EXPECT_EQ(names_by_sharing, (std::map<std::size_t, int>{{2, 62}, {3, 1}, {4, 1}}));
    // 62 pairs, one triple and one group of four give 124 + 3 + 4 = 131 records.
    EXPECT_EQ(records, 131);
    EXPECT_EQ(ids_by_name["11Bet Mon"], (std::vector<int>{2356, 2357, 2358}));
    EXPECT_EQ(ids_by_name["41The1Ori"], (std::vector<int>{1893, 1894, 1895, 1896}));
    EXPECT_EQ(ids_by_name["100    Her"], (std::vector<int>{6781, 6782}));

    // Neighbouring HR numbers with the same name can stand far apart in the table, since magnitude
    // decides the position.
    EXPECT_EQ(IndexOf(1893), 8953);
    EXPECT_EQ(IndexOf(1894), 9095);
    EXPECT_EQ(IndexOf(1895), 1885);
    EXPECT_EQ(IndexOf(1896), 8921);
}

// Building the table must not touch the heap: every name lives in its record's own storage.
TEST(Bsc5CatalogData, KeepsEveryNameInsideItsRecord) {
    for (const CatalogStar& star : Table()) {
        // Addresses are compared as integers because ordering pointers into unrelated objects is
        // unspecified, and a name stored on the heap would be just that. The upper bound is
        // excluded, as it is where the next record begins.
        const auto record_begin = reinterpret_cast<std::uintptr_t>(&star);
        const auto record_end = reinterpret_cast<std::uintptr_t>(&star + 1);
        const auto name = reinterpret_cast<std::uintptr_t>(star.name.data());
        EXPECT_TRUE(name >= record_begin && name < record_end) << "HR " << star.id;
    }
}

}  // namespace
