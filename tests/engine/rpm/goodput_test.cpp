#include "engine/rpm/goodput.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

TEST(Goodput, EachConnectionCountsWhatCrossedTheLink)
{
    EXPECT_EQ(upload_counted_bytes(1'000'000, 0), 1'000'000u);
    EXPECT_EQ(upload_counted_bytes(1'000'000, 250'000), 750'000u);
    // The stack's count takes in the request's head, which was never handed to us as body.
    EXPECT_EQ(upload_counted_bytes(1'000, 5'000), 0u);
    EXPECT_EQ(download_counted_bytes(1'000'000, 0), 1'000'000u);
    EXPECT_EQ(download_counted_bytes(1'000'000, 40'000), 1'040'000u);
}

TEST(Goodput, ACountThatGoesDownNeverReadsAsAbsurdOrTwice)
{
    struct Case {
        const char* name;
        // Each interval's reads, one for each connection, and the interval's goodput in Mbit/s.
        std::vector<std::vector<std::uint64_t>> reads;
        std::vector<double> expected_mbps;
    };
    const Case cases[] = {
        { "a steady count", { { 1'000'000 }, { 2'000'000 }, { 3'000'000 } }, { 8, 8, 8 } },
        { "a dip", { { 1'000'000 }, { 900'000 } }, { 8, 0 } },
        // What the first look already counted counts once: the recovery adds only what is new.
        { "a dip and a recovery", { { 1'000'000 }, { 900'000 }, { 1'500'000 }, { 2'500'000 } },
            { 8, 0, 4, 8 } },
        { "a read of zero", { { 1'000'000 }, { 0 }, { 2'000'000 } }, { 8, 0, 8 } },
        { "a first read of zero", { { 0 }, { 1'000'000 } }, { 0, 8 } },
        // One connection's dip does not hide what another moved meanwhile.
        { "a dip beside a connection that moves", { { 1'000'000, 1'000'000 }, { 500'000, 2'000'000 } },
            { 16, 8 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Instant start = Clock::now();
        IntervalGoodput goodput(start);
        std::vector<ConnectionCount> connections(c.reads.front().size());
        ASSERT_EQ(c.reads.size(), c.expected_mbps.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            std::uint64_t total = 0;
            for (std::size_t k = 0; k < connections.size(); ++k)
                total += connections[k].read(c.reads[i][k]);
            const auto end = start + std::chrono::seconds(static_cast<std::int64_t>(i) + 1);
            EXPECT_DOUBLE_EQ(goodput.end_interval(total, end), c.expected_mbps[i]) << "interval " << i;
        }
    }
}

TEST(Goodput, AnIntervalNoticedLateCountsItsWholeLength)
{
    const Instant start = Clock::now();
    IntervalGoodput goodput(start);
    EXPECT_DOUBLE_EQ(goodput.end_interval(1'250'000, start + 1250ms), 8.0);
    EXPECT_DOUBLE_EQ(goodput.end_interval(2'250'000, start + 2s), 8.0 * 1'000'000 / 750'000);
}

} // namespace
} // namespace brisklane::engine
