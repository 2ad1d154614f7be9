/*
 * Checks quantile by itself and then the figures summarise draws from samples: percentiles, share
 * below plan, hour-of-week medians and the sparkline. quantile is first held to results worked by
 * hand, then serves as the yardstick for summarise on up to 100,001 samples. A sample's hour of
 * the week comes from its start time plus the offset in seconds given by the function passed in.
 */
#include "history/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brisklane::history {
namespace {

TEST(HistorySummary, QuantilesAreLinearBetweenRanks)
{
    struct Case {
        std::vector<float> values;
        double share;
        double expected;
    };
    // The rank is share * (n - 1) over the sorted values. Four values at 0.5 give rank 1.5,
    // halfway between 2 and 3; eleven at 0.1 give rank 1, the second smallest, 20.
    const Case cases[] = {
        { { 5.0F }, 0.5, 5.0 },
        { { 1.0F, 2.0F }, 0.5, 1.5 },
        { { 4.0F, 1.0F, 3.0F, 2.0F }, 0.5, 2.5 },
        { { 10.0F, 20.0F, 30.0F, 40.0F, 50.0F, 60.0F, 70.0F, 80.0F, 90.0F, 100.0F, 110.0F }, 0.1, 20.0 },
        { { 10.0F, 20.0F, 30.0F, 40.0F, 50.0F, 60.0F, 70.0F, 80.0F, 90.0F, 100.0F, 110.0F }, 0.9, 100.0 },
        { { 3.0F, 1.0F, 2.0F }, 1.0, 3.0 },
        { { 3.0F, 1.0F, 2.0F }, 0.0, 1.0 },
    };
    for (const auto& c : cases) {
        auto values = c.values;
        EXPECT_DOUBLE_EQ(quantile(values, c.share), c.expected)
            << c.values.size() << " values at " << c.share;
    }
}

// The summary's percentiles and hour-of-week medians, found by counting the figures in bins,
// agree with the plain quantiles: sets small and large (the large ones are counted), with many
// repeats, and spread over many powers of two.
TEST(HistorySummary, PercentilesAgreeWithPlainQuantiles)
{
    using Figure = float (*)(std::size_t);
    const std::pair<const char*, Figure> kinds[] = {
        { "repeating", [](std::size_t index) { return static_cast<float>((index * 7919) % 1009); } },
        { "spread",
            [](std::size_t index) {
                // A factor from 1 to 1.999 times a power of two from -20 to 19, so the figures
                // span about twelve orders of magnitude.
                return std::ldexp(1.0F + static_cast<float>((index * 104729) % 1000) / 1000.0F,
                    static_cast<int>((index * 31) % 40) - 20);
            } },
    };
    // With 11, 101 or 100,001 values the 0.1 and 0.9 ranks are whole numbers; with 10 or 1000 they
    // fall between two figures and need interpolation.
    for (const auto& [kind, make] : kinds)
        for (std::size_t count : { 1U, 2U, 3U, 10U, 11U, 101U, 1000U, 40'000U, 100'001U }) {
            SCOPED_TRACE(std::string(kind) + ", " + std::to_string(count) + " values");
            std::vector<Sample> samples;
            std::vector<float> values;
            std::vector<float> first_hour;
            for (std::size_t index = 0; index < count; ++index) {
                const auto value = make(index);
                // Every 7th run in the week's first hour, the others in its second.
                const auto hour_secs = index % 7 == 0 ? 0 : 3600;
                // The Unix epoch was a Thursday, so four days on is Monday 00:00 UTC, hour [0][0]
                // at offset 0. Index 0 goes there, so that hour has a run even when count is 1.
                samples.push_back(Sample { (4 * 86'400 + hour_secs) * 1000, RunStatus::Done, value });
                values.push_back(value);
                if (index % 7 == 0) first_hour.push_back(value);
            }
            const auto summary = summarise(samples, {}, [](std::int64_t) { return std::int64_t { 0 }; });
            const auto& download = summary.metrics[static_cast<std::size_t>(Metric::Download)];
            for (const auto& [share, got] :
                { std::pair { 0.1, download.p10 }, { 0.5, download.median }, { 0.9, download.p90 } }) {
                auto copy = values;
                EXPECT_DOUBLE_EQ(got, quantile(copy, share)) << "at " << share;
            }
            ASSERT_TRUE(summary.download_by_hour[0][0]);
            EXPECT_DOUBLE_EQ(*summary.download_by_hour[0][0], quantile(first_hour, 0.5));
        }
}

Sample sample_at(std::int64_t unix_secs, float download_mbps, RunStatus status = RunStatus::Done)
{
    Sample sample;
    sample.started_unix_ms = unix_secs * 1000;
    sample.status = status;
    sample.download_mbps = download_mbps;
    sample.working_latency_ms = 40.0F;
    return sample;
}

TEST(HistorySummary, CountsShareBelowPlanAndPlacesRunsInTheLocalHourOfTheWeek)
{
    // 2026-05-04 was a Monday; 19:30 UTC is 21:30 at +2 h.
    constexpr std::int64_t monday_1930_utc = 1'777'923'000;
    // The finished runs are 80 and 120 on Monday and 95 on Tuesday: median 95, with two of the
    // three below the plan of 100. The failed and skipped runs add only to the run totals.
    std::vector<Sample> samples { sample_at(monday_1930_utc, 80.0F), sample_at(monday_1930_utc + 60, 120.0F),
        sample_at(monday_1930_utc + 86'400, 95.0F),
        sample_at(monday_1930_utc + 90'000, NAN, RunStatus::Failed),
        sample_at(monday_1930_utc + 100'000, NAN, RunStatus::Skipped) };
    const auto summary = summarise(
        samples, Plan { 100.0, std::nullopt }, [](std::int64_t) { return std::int64_t { 7200 }; }, 4);
    EXPECT_EQ(summary.runs, 5U);
    EXPECT_EQ(summary.done, 3U);
    EXPECT_EQ(summary.failed, 1U);
    EXPECT_EQ(summary.skipped, 1U);
    const auto& download = summary.metrics[static_cast<std::size_t>(Metric::Download)];
    EXPECT_EQ(download.count, 3U);
    EXPECT_DOUBLE_EQ(download.median, 95.0);
    ASSERT_TRUE(download.below_plan_share);
    EXPECT_DOUBLE_EQ(*download.below_plan_share, 2.0 / 3.0);
    EXPECT_FALSE(summary.metrics[static_cast<std::size_t>(Metric::Upload)].below_plan_share);
    ASSERT_TRUE(summary.download_by_hour[0][21]);
    EXPECT_DOUBLE_EQ(*summary.download_by_hour[0][21], 100.0);
    ASSERT_TRUE(summary.download_by_hour[1][21]);
    EXPECT_DOUBLE_EQ(*summary.download_by_hour[1][21], 95.0);
    // 19 is the UTC hour; a figure here would mean the offset was not applied.
    EXPECT_FALSE(summary.download_by_hour[0][19]);
    EXPECT_DOUBLE_EQ(*summary.working_latency_by_hour[0][21], 40.0);
    // Four buckets over the period: the first day's median above the second's.
    EXPECT_EQ(download.sparkline, "█  ▁");
}

} // namespace
} // namespace brisklane::history
