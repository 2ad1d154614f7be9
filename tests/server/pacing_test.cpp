/*
 * Checks the arithmetic that spreads a transfer over time: when a grant of bytes is due, how much
 * one wake moves, and whether a write or read goes now or waits. Time points are made up and
 * passed in, so nothing here sleeps or depends on the clock. Only ClientPace keeps state between
 * calls, and one test shares it among threads; the other functions are checked through tables of
 * inputs and results.
 */
#include "server/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace brisklane::server {
namespace {

using namespace std::chrono_literals;
constexpr auto go = PaceStep::Kind::Go;
constexpr auto wait = PaceStep::Kind::Wait;

TEST(Pacing, AClientsBytesAreDueInTurnWithNoCreditAhead)
{
    using Time = std::chrono::steady_clock::time_point;
    // Well past the clock's epoch, so that Time {} in the first row lies far in the past, like a
    // pace never used.
    const Time start { 1000s };
    struct Row {
        const char* name;
        std::uint64_t rate;
        Time granted_until;
        Time now;
        std::uint64_t bytes;
        Time due;
    };
    // The due time is the later of granted_until and now, plus bytes divided by rate. For 10,000
    // bytes at 1,000,000 B/s that is 10 ms: a pace granted until start + 150ms gives start +
    // 160ms, while one that ended 5 s ago counts from now.
    const std::vector<Row> rows {
        { "a first grant waits its own time at the pace", 1'000'000, Time {}, start, 10'000, start + 10ms },
        { "an idle pace gives no credit", 1'000'000, start - 5s, start, 10'000, start + 10ms },
        { "a grant waits behind those before it", 1'000'000, start + 150ms, start, 10'000, start + 160ms },
        { "one asked just as the last one is due", 1'000'000, start, start, 1'500'000, start + 1500ms },
        { "nothing asked", 1'000'000, start + 1s, start, 0, start + 1s },
        // Rounded up, so that a wake never comes before its bytes are due.
        { "a third of a second for a byte at 3 B/s", 3, start, start, 1, start + 333'333'334ns },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pace_grant_due(row.rate, row.granted_until, row.now, row.bytes), row.due);
    }
}

TEST(Pacing, ABodyAsksAsOfItsLastGrantWithinAStep)
{
    using Time = std::chrono::steady_clock::time_point;
    const Time now { 1000s };
    struct Row {
        const char* name;
        std::optional<Time> last_due;
        Time asked_as_of;
    };
    // The last due time is held between now - 10ms and now. Asking as of the due time keeps a
    // wake's lateness from adding to the next grant, and the lower bound limits what a long wait
    // can make up to one step.
    const std::vector<Row> rows {
        { "a body's first grant: now", std::nullopt, now },
        { "a wake late by 200 us: as of the grant it woke for", now - 200us, now - 200us },
        { "a wait on the client longer than a step: a step ago", now - 1s, now - 10ms },
        { "a grant not due yet: now", now + 5ms, now },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pace_ask_time(row.last_due, now, 10ms), row.asked_as_of);
    }
}

TEST(Pacing, ConnectionsOnSeveralThreadsShareOneClientsPaceWithoutOverlap)
{
    // Each grant of 1000 bytes at 1,000,000 B/s takes 1 ms of the pace: whatever their order,
    // the grants of every thread together fill the pace end to end, with no two due at once.
    constexpr std::size_t threads = 4;
    constexpr std::size_t grants = 2000;
    const std::chrono::steady_clock::time_point now { 1000s };
    ClientPace pace;
    // The pace is the only object the threads share for writing: each fills its own inner vector,
    // and the outer one already has its full size.
    std::vector<std::vector<std::chrono::steady_clock::time_point>> dues(threads);
    {
        // The inner block ends with the jthread destructors, which join, so dues is read only
        // after every thread has finished.
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Every grant is asked as of the same now, so no idle gap can open between two of
                // them.
                for (std::size_t i = 0; i < grants; ++i)
                    dues[t].push_back(pace.grant(1'000'000, 1000, now));
            });
    }
    std::vector<std::chrono::steady_clock::time_point> all;
    for (const auto& some : dues)
        all.insert(all.end(), some.begin(), some.end());
    // Which thread gets which slot varies from run to run; only the sorted set of due times is
    // fixed.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), threads * grants);
    // Grant i is due i + 1 ms after now, the last of the 8000 at 8 s. Two threads reading the same
    // state would show up as a repeated time.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], now + std::chrono::milliseconds(static_cast<std::int64_t>(i) + 1)) << "grant " << i;
}

TEST(Pacing, AWakeMovesASegmentWithinItsShortestAndLongestStep)
{
    struct Row {
        const char* name;
        std::uint64_t rate;
        std::uint64_t chunk;
    };
    // The steps run from 10 ms to 250 ms: 100,000,000 B/s for 10 ms is 1,000,000 bytes, and 1000
    // B/s for 250 ms is 250. In between, 1448 bytes at 50,000 B/s take 28.96 ms. At 1 B/s the
    // longest step holds a quarter of a byte, which is raised to one.
    const std::vector<Row> rows {
        { "fast: the shortest step's bytes", 100'000'000, 1'000'000 },
        { "a segment fills a step of 29 ms", 50'000, 1448 },
        { "slow: the longest step's bytes", 1000, 250 },
        { "one byte a second: never nothing", 1, 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The step is a division in floating point; a byte either way is the same pace.
        EXPECT_NEAR(static_cast<double>(pace_chunk_bytes(row.rate)), static_cast<double>(row.chunk), 1.0);
    }
}

TEST(Pacing, TheNextStepIsDueWhenItsLastByteIs)
{
    // The rate comes first, then the bytes.
    EXPECT_EQ(pace_time_of(1'000'000, 1'500'000), 1500ms);
    EXPECT_EQ(pace_time_of(1'000'000, 0), 0ms);
    // Rounded up, so that a wake never comes before its bytes are due.
    EXPECT_EQ(pace_time_of(3, 1), std::chrono::nanoseconds(333'333'334));
}

TEST(Pacing, AWriteGoesWhenAWholeStepIsDueAndNoFurther)
{
    struct Row {
        const char* name;
        std::uint64_t due;
        std::uint64_t sent;
        std::uint64_t left;
        PaceStep step;
    };
    constexpr std::uint64_t chunk = 1448;
    // After go the number is the bytes due now; after wait it is the running total to wait for.
    // With 2000 due and 1448 sent, 552 is under a step, so the wait is for 1448 + 1448 = 2896.
    // When less than a chunk is left, that remainder is the step: 10 bytes left need a total of
    // 1458. The 52 in the go row is what is due, not cut to the 10 left.
    const std::vector<Row> rows {
        { "nothing due yet", 0, 0, 1'000'000, { wait, chunk } },
        { "less than a step due", 2000, 1448, 1'000'000, { wait, 2896 } },
        { "a step due", 2896, 1448, 1'000'000, { go, 1448 } },
        { "more than a step due after a late wake", 10'000, 1448, 1'000'000, { go, 8552 } },
        { "the last short piece", 1500, 1448, 10, { go, 52 } },
        { "the last short piece, not yet due", 1450, 1448, 10, { wait, 1458 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(send_step(row.due, row.sent, row.left, chunk), row.step);
    }
}

TEST(Pacing, AReadCountsWhatWaitsUnreadAsMoved)
{
    struct Row {
        const char* name;
        std::uint64_t due;
        std::uint64_t received;
        std::uint64_t waiting;
        std::optional<std::uint64_t> unread;
        PaceStep step;
    };
    constexpr std::uint64_t chunk = 1000;
    // As the number of a go step, this means the read has no limit from the pace.
    constexpr auto all = std::numeric_limits<std::uint64_t>::max();
    // Progress is received plus waiting: with 1500 due, 1000 received and 400 waiting, only 100
    // are due beyond that, so the wait is for 1400 + 1000 = 2400. Unread includes what waits, so
    // 500 of each means the body is all here and pacing it further gains nothing. Without a known
    // length the step is a full chunk.
    const std::vector<Row> rows {
        { "the whole rest has arrived", 0, 0, 500, 500, { go, all } },
        { "nothing due yet", 0, 0, 0, 100'000, { wait, 1000 } },
        { "what waits fills the step", 1500, 1000, 400, 100'000, { wait, 2400 } },
        { "a step due beyond what waits", 2400, 1000, 400, 100'000, { go, 1000 } },
        { "the last short piece", 1200, 1000, 0, 100, { go, 200 } },
        { "the last short piece, not yet due", 1050, 1000, 0, 100, { wait, 1100 } },
        { "a chunked body of unknown length", 5000, 1000, 0, std::nullopt, { go, 4000 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_step(row.due, row.received, row.waiting, row.unread, chunk), row.step);
    }
}

TEST(Pacing, TheReceiveBufferHoldsAStepAndThePathWithinItsBounds)
{
    struct Row {
        const char* name;
        std::uint64_t rate;
        std::chrono::microseconds round_trip;
        std::size_t bytes;
    };
    // The size is the rate times the round trip plus one step: 100,000,000 B/s for 100 ms + 10 ms
    // is 11,000,000 bytes. The result is kept between 64 KiB and 256 MiB.
    const std::vector<Row> rows {
        { "slow, on loopback: the floor", 1000, 0us, 64 * 1024 },
        { "fast, over a long path", 100'000'000, 100ms, 11'000'000 },
        { "beyond any system's grant: the top", 1'000'000'000'000, 1s, 256 * 1024 * 1024 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(paced_receive_bytes(row.rate, row.round_trip), row.bytes);
    }
}

} // namespace
} // namespace brisklane::server
