/*
 * Checks the two list calculations, percentile and mean_successive_difference. The first sorts its
 * samples and interpolates between neighbours, so input order has no effect on it; the second
 * depends on that order, which is why percentile must not reorder the caller's list.
 */
#include "engine/run/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brisklane::engine {
namespace {

TEST(Statistics, PercentileInterpolatesBetweenSortedSamples)
{
    struct Case {
        std::vector<double> samples;
        double p;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The position is p * (n - 1) in the sorted list: four samples at 0.5 give 1.5, halfway
    // between 2 and 3. An empty list gives 0.
    const Case cases[] = {
        { {}, 0.5, 0.0 },
        { { 3.0 }, 0.0, 3.0 },
        { { 3.0 }, 0.9, 3.0 },
        { { 4, 1, 3, 2 }, 0.5, 2.5 },
        { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 0.9, 9.1 },
        { { 10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 10, 30 }, 0.5, 20.0 },
        { { 5, 1, 9 }, 0.0, 1.0 },
        { { 5, 1, 9 }, 1.0, 9.0 },
        { { -inf, 2, 1 }, 0.5, 1.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples) + " at " + std::to_string(c.p));
        EXPECT_DOUBLE_EQ(percentile(c.samples, c.p), c.expected);
    }
}

TEST(Statistics, PercentileSortsByTheTotalOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Not-a-number has a fixed place: after everything when positive, before when negative.
    const std::vector<double> with_nan = { nan, 1.0, 2.0 };
    // Sorted, this is 1, 2, NaN and the position is exactly 1. The NaN above must not enter the
    // sum, since even zero times NaN is NaN.
    EXPECT_DOUBLE_EQ(percentile(with_nan, 0.5), 2.0);
    EXPECT_TRUE(std::isnan(percentile(with_nan, 1.0)));
    const std::vector<double> negative_nan = { 1.0, -nan, 2.0 };
    EXPECT_DOUBLE_EQ(percentile(negative_nan, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(percentile(negative_nan, 1.0), 2.0);
}

TEST(Statistics, PercentileLeavesTheCallersListAlone)
{
    const std::vector<double> samples = { 3, 1, 2 };
    (void)percentile(samples, 0.5);
    EXPECT_EQ(samples, (std::vector<double> { 3, 1, 2 }));
}

TEST(Statistics, MeanSuccessiveDifferenceFollowsTheOrderTaken)
{
    struct Case {
        std::vector<double> samples;
        double expected;
    };
    // Steps count by size without sign: 1, 3, 2 has steps of 2 and 1, so 1.5. Sorted first, it
    // would give 1.
    const Case cases[] = {
        { { 1, 3, 2 }, 1.5 },
        { { 0.010, 0.030, 0.010, 0.030 }, 0.020 },
        { { 0.020, 0.020 }, 0.0 },
        { { 5, 1 }, 4.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        EXPECT_DOUBLE_EQ(mean_successive_difference(c.samples), c.expected);
    }
}

} // namespace
} // namespace brisklane::engine
