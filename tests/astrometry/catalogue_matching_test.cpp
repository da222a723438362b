// Match lists and the one-to-one pairing of observations with predicted
// catalogue positions.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "astrometry/diduvu_matcher.h"

namespace {

// The defaults here and in the two builders below keep a pair's score down to its distance term. A
// signal-to-noise of 0 and a magnitude of 99 earn no bonus, and a radius_norm of 0 adds no
// penalty, so a test changes just the value it is about.
ImageStarObs Obs(int id, double x, double y, double snr = 0.0) {
    ImageStarObs o;
    o.id = id;
    o.x = x;
    o.y = y;
    o.snr = snr;
    return o;
}

CatalogStar Star(int id, float mag = 99.0f, double ra = 0.0, double dec = 0.0) {
    CatalogStar c;
    c.id = id;
    c.mag = mag;
    c.ra_rad = ra;
    c.dec_rad = dec;
    return c;
}

// The first argument is a position in the catalogue vector, not a star id. That is why the tests
// can pass -1 or an index past the end.
PredictedCatalogStar At(int cat_index, double x, double y, double radius_norm = 0.0) {
    return {cat_index, x, y, radius_norm};
}

TEST(MatchLists, MakeAndRemoveByEitherId) {
    const StarMatch m = MakeMatch(3, 2491, 1.0);
    EXPECT_EQ(m.obs_id, 3);
    EXPECT_EQ(m.cat_id, 2491);
    EXPECT_EQ(m.weight, 1.0);
    EXPECT_EQ(m.residual_px, 0.0);
    EXPECT_EQ(m.residual_arcsec, 0.0);

    // Observation 1 and star 20 each appear twice, so the removals below must drop every entry
    // with the id and not stop at the first.
    std::vector<StarMatch> list = {MakeMatch(1, 10, 1), MakeMatch(2, 20, 1), MakeMatch(1, 30, 1),
                                   MakeMatch(3, 20, 1)};
    // An id that is not in the list leaves all four entries in place.
    RemoveMatchesByObs(list, 9);
    EXPECT_EQ(list.size(), 4u);
    RemoveMatchesByObs(list, 1);
    ASSERT_EQ(list.size(), 2u);
    // The survivors keep their relative order after a removal.
    EXPECT_EQ(list[0].obs_id, 2);
    EXPECT_EQ(list[1].obs_id, 3);
    // Both remaining entries point at star 20, so one call empties the list.
    RemoveMatchesByCat(list, 20);
    EXPECT_TRUE(list.empty());
}

TEST(FindCandidates, NearestFirstWithinTheRadius) {
    const double deg = M_PI / 180.0;
    // The stars are stored out of distance order: 0, 3, 1 and 2 degrees from the search centre. A
    // result in storage order would therefore fail.
    const std::vector<CatalogStar> catalog = {Star(1, 1, 1.0, 0.0), Star(2, 1, 1.0 + 3 * deg, 0.0),
                                              Star(3, 1, 1.0 + 1 * deg, 0.0),
                                              Star(4, 1, 1.0 + 2 * deg, 0.0)};
    // The result holds vector indices, not star ids. Index 1 is 3 degrees away and falls outside
    // the 2.5 degree radius, which leaves 0, 2 and 3 by rising distance.
    EXPECT_EQ(FindCandidates(catalog, 1.0, 0.0, 2.5 * deg, 10), (std::vector<int>{0, 2, 3}));
    // The cap applies after sorting by distance, so the farthest candidate is the one dropped.
    EXPECT_EQ(FindCandidates(catalog, 1.0, 0.0, 2.5 * deg, 2), (std::vector<int>{0, 2}));
    EXPECT_TRUE(FindCandidates(catalog, 1.0, 0.0, 2.5 * deg, 0).empty());
    EXPECT_TRUE(FindCandidates(catalog, 1.0, 0.0, -1.0, 10).empty());
}

TEST(BuildUniqueMatches, DegenerateInputGivesNothing) {
    // Observation and prediction share the same pixel, so the set would pair at distance zero.
    // Each call below spoils one argument of it.
    const std::vector<ImageStarObs> obs = {Obs(1, 10, 10)};
    const std::vector<CatalogStar> cat = {Star(100)};
    const std::vector<PredictedCatalogStar> predicted = {At(0, 10, 10)};
    // A distance limit of zero rejects even this exact hit, so the limit must be positive.
    EXPECT_TRUE(BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 0.0, 10).empty());
    EXPECT_TRUE(BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, -1.0, 10).empty());
    EXPECT_TRUE(BuildUniqueMatches({}, cat, predicted, {}, 0, 1.01, 5.0, 10).empty());
    EXPECT_TRUE(BuildUniqueMatches(obs, {}, predicted, {}, 0, 1.01, 5.0, 10).empty());
    EXPECT_TRUE(BuildUniqueMatches(obs, cat, {}, {}, 0, 1.01, 5.0, 10).empty());
    EXPECT_TRUE(BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 5.0, 0).empty());
    // Predicted entries naming no catalogue position are skipped.
    EXPECT_TRUE(BuildUniqueMatches(obs, cat, {At(-1, 10, 10), At(1, 10, 10)}, {}, 0, 1.01, 5.0, 10)
                    .empty());
    // The unspoiled input does give a pair, which shows that the empty results above come from the
    // spoiled arguments.
    EXPECT_EQ(BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 5.0, 10).size(), 1u);
}

TEST(BuildUniqueMatches, OnlyMutualBestPairsSurvive) {
    // Observations 0 and 1 both prefer star 0; observation 0 is nearer and
    // wins it. Observation 1 would reach star 1 too but prefers the taken
    // star, so it stays unpaired.
    const std::vector<ImageStarObs> obs = {Obs(1, 100, 100), Obs(2, 103, 100)};
    const std::vector<CatalogStar> cat = {Star(10), Star(11)};
    const std::vector<PredictedCatalogStar> predicted = {At(0, 100.5, 100), At(1, 108, 100)};
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 10.0, 10);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].obs_index, 0);
    EXPECT_EQ(pairs[0].cat_index, 0);
    EXPECT_DOUBLE_EQ(pairs[0].distance_px, 0.5);
    // With no bonus or penalty the score is distance over limit, 0.5 / 10. Lower scores are
    // better.
    EXPECT_DOUBLE_EQ(pairs[0].score, 0.05);
}

TEST(BuildUniqueMatches, TheRadiusWindowIsHalfOpenAndTheDistanceLimitInclusive) {
    const std::vector<ImageStarObs> obs = {Obs(1, 0, 0), Obs(2, 100, 0), Obs(3, 200, 0)};
    const std::vector<CatalogStar> cat = {Star(10), Star(11), Star(12)};
    // Star 1 lies exactly on its observation but has radius_norm 0.6, the open end of the window,
    // so the window rejects it and not its distance. Star 2 is 5 px from its observation, equal to
    // the limit.
    const std::vector<PredictedCatalogStar> predicted = {At(0, 0, 0, 0.2), At(1, 100, 0, 0.6),
                                                         At(2, 205, 0, 0.4)};
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(obs, cat, predicted, {}, 0.2, 0.6, 5.0, 10);
    ASSERT_EQ(pairs.size(), 2u);  // radius_norm 0.6 is out, 0.2 is in
    EXPECT_EQ(pairs[0].cat_index, 0);
    EXPECT_EQ(pairs[1].cat_index, 2);
    // The distance term is 5 / 5 = 1, and radius_norm is charged at 0.08 per unit, which gives
    // 1.032. The pair at index 0 scores 0.08 * 0.2 = 0.016 and so comes first.
    EXPECT_DOUBLE_EQ(pairs[1].score, 1.0 + 0.08 * 0.4);  // exactly at the limit
}

TEST(BuildUniqueMatches, ScoresRewardSignalBrightnessAndCentralPairs) {
    // Same distance everywhere; each pair earns a different bonus.
    const std::vector<ImageStarObs> obs = {Obs(1, 0, 0, 0.0), Obs(2, 100, 0, 40.0),
                                           Obs(3, 200, 0, 10.0), Obs(4, 300, 0, 0.0)};
    const std::vector<CatalogStar> cat = {Star(10, 99.0f), Star(11, 99.0f), Star(12, 99.0f),
                                          Star(13, 0.0f)};
    const std::vector<PredictedCatalogStar> predicted = {At(0, 2, 0, 0.5), At(1, 102, 0),
                                                         At(2, 202, 0), At(3, 302, 0)};
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 4.0, 10);
    ASSERT_EQ(pairs.size(), 4u);
    // The signal bonus grows to 0.2 and is then capped: 10 earns 0.1, while 40 earns no more than
    // 20 does in the tie test below.
    EXPECT_DOUBLE_EQ(pairs[0].score, 0.5 - 0.2);   // signal-to-noise 40 counts fully
    EXPECT_DOUBLE_EQ(pairs[1].score, 0.5 - 0.18);  // magnitude 0: full brightness bonus
    EXPECT_DOUBLE_EQ(pairs[2].score, 0.5 - 0.1);   // half the signal bonus
    EXPECT_DOUBLE_EQ(pairs[3].score, 0.5 + 0.04);  // halfway to the corner
    // The indices confirm that the output is sorted by score and not by input order: observation
    // 0, with the penalty, moves from first to last.
    EXPECT_EQ(pairs[0].obs_index, 1);
    EXPECT_EQ(pairs[3].obs_index, 0);
}

TEST(BuildUniqueMatches, EqualScoresComeOutByDistanceAndTheCountIsCapped) {
    // 0.8 px more distance at a 4 px limit is worth exactly the full signal
    // bonus: both pairs score 0.25.
    const std::vector<ImageStarObs> obs = {Obs(1, 0, 100, 20.0), Obs(2, 0, 0, 0.0), Obs(3, 0, 200)};
    const std::vector<CatalogStar> cat = {Star(10), Star(11), Star(12)};
    const std::vector<PredictedCatalogStar> predicted = {At(0, 1.8, 100), At(1, 1.0, 0),
                                                         At(2, 0.5, 200)};
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 4.0, 10);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].obs_index, 2);
    // The comparison is exact on purpose. If the scores differed in the last bit, the score would
    // settle the order and the distance rule would go untested.
    EXPECT_EQ(pairs[1].score, pairs[2].score);
    EXPECT_EQ(pairs[1].obs_index, 1);
    EXPECT_EQ(pairs[2].obs_index, 0);
    const std::vector<CandidateMatch> capped =
        BuildUniqueMatches(obs, cat, predicted, {}, 0, 1.01, 4.0, 2);
    ASSERT_EQ(capped.size(), 2u);
    // The cap cuts the sorted list, so the loser of the tie is dropped and not whichever pair was
    // found last.
    EXPECT_EQ(capped[1].obs_index, 1);
}

TEST(BuildUniqueMatches, ExistingMatchesExcludeTheirObservationsAndStars) {
    const std::vector<ImageStarObs> obs = {Obs(1, 0, 0), Obs(2, 100, 0), Obs(3, 200, 0)};
    const std::vector<CatalogStar> cat = {Star(10), Star(11), Star(12)};
    const std::vector<PredictedCatalogStar> predicted = {At(0, 0, 0), At(1, 100, 0), At(2, 200, 0)};
    // Existing matches carry ids, while the returned pairs carry indices. Each entry here has one
    // id that is present and one that is not, which shows that either half alone is enough to
    // exclude: observation id 1 blocks index 0, and star id 12 blocks index 2.
    const std::vector<StarMatch> existing = {MakeMatch(1, 99, 1.0), MakeMatch(77, 12, 1.0)};
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(obs, cat, predicted, existing, 0, 1.01, 5.0, 10);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].obs_index, 1);
    EXPECT_EQ(pairs[0].cat_index, 1);
}

}  // namespace
