// Bands of rows run on the shared pool: each row once, whatever the count of
// bands and however many callers share the pool at once.
#include "detector/row_bands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tw::motion::BandsFor;
using tw::motion::ForEachRowBand;

// Runs `bands` bands over `rows` rows; how often each row was visited, and
// whether every band saw the bounds BandStart gives it.
std::vector<int> Visits(std::size_t rows, std::size_t bands, bool& boundsRight) {
    // The counters are atomic because bands may run at the same time; a row given to two bands
    // then shows up as 2 and not as a lost update.
    std::vector<std::atomic<int>> visits(rows);
    std::atomic<bool> right{true};
    ForEachRowBand(rows, bands, [&](std::size_t band, std::size_t begin, std::size_t end) {
        // The bounds depend on the bands really used: no more than there are rows, and at least
        // one. So 5 rows in 9 bands use 5, and 100 rows in 0 bands use 1.
        const std::size_t used = std::max<std::size_t>(std::min(bands, rows), 1);
        if (begin != tw::motion::BandStart(rows, used, band) ||
            end != tw::motion::BandStart(rows, used, band + 1))
            right = false;
        for (std::size_t y = begin; y < end; ++y) ++visits[y];
    });
    // Reading the results here relies on ForEachRowBand returning only after its last band is
    // done; the bands also write to locals of this function.
    boundsRight = right;
    std::vector<int> counts;
    for (const auto& v : visits) counts.push_back(v.load());
    return counts;
}

TEST(RowBands, EveryRowIsVisitedOnceForAnyCountOfBands) {
    const struct {
        std::size_t rows;
        std::size_t bands;
    } cases[] = {{1, 1}, {10, 1}, {10, 3}, {7, 7}, {5, 9}, {1080, 4}, {1081, 3}, {100, 0}};
    for (const auto& c : cases) {
        bool boundsRight = false;
        EXPECT_EQ(Visits(c.rows, c.bands, boundsRight), std::vector<int>(c.rows, 1))
            << c.rows << " rows in " << c.bands << " bands";
        EXPECT_TRUE(boundsRight) << c.rows << " rows in " << c.bands << " bands";
    }
}

TEST(RowBands, CallersOnManyThreadsShareThePoolAndEachGetsItsRowsDone) {
    constexpr int kCallers = 6;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            for (int call = 0; call < kCalls; ++call) {
                bool boundsRight = false;
                // 257 rows do not divide evenly by 4. Each call has its own counters, so rows
                // skipped or run twice under load make the vectors differ.
                if (Visits(257, 4, boundsRight) != std::vector<int>(257, 1) || !boundsRight)
                    ++wrong;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RowBands, BandCountFollowsTheWishButKeepsBandsThickEnough) {
    // Rows divided by the minimum, rounded down, cap the wish: 200 / 64 allows 3 of the 8 wanted.
    // 63 / 64 gives 0, which is raised to 1.
    const struct {
        std::size_t rows;
        std::size_t minRows;
        std::size_t wanted;
        std::size_t bands;
    } cases[] = {
        {1080, 64, 4, 4}, {1080, 64, 1, 1}, {200, 64, 8, 3}, {63, 64, 4, 1}, {0, 64, 4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BandsFor(c.rows, c.minRows, c.wanted), c.bands)
            << c.rows << " rows, at least " << c.minRows << ", " << c.wanted << " wanted";
    // A wish of 0 asks for the pool's own thread count; 100000 / 64 allows 1562 bands, so the row
    // limit should not interfere.
    const std::size_t byPool = BandsFor(100000, 64, 0);
    EXPECT_EQ(byPool, tw::motion::RowBandThreads());
}

}  // namespace
