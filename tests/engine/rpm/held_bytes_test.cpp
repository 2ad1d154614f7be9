#include "engine/rpm/held_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brisklane::engine {
namespace {

constexpr std::uint32_t mss = 1000;

// One look at a connection: bytes in order, segments arrived, of them out of order, segment size;
// and what it should then hold.
struct Look {
    std::uint64_t in_order;
    std::uint64_t segments;
    std::uint64_t out_of_order;
    std::uint32_t size;
    std::uint64_t held;
};

TEST(HeldBytes, CountsWhatWaitsBehindAGapUntilItIsReleased)
{
    struct Case {
        std::string name;
        std::vector<Look> looks;
    };
    const Case cases[] = {
        { "in order, full segments", { { 10'000, 10, 0, mss, 0 }, { 20'000, 20, 0, mss, 0 } } },
        // A paced sender's writes end short; in order, that is nothing held.
        { "in order, short segments",
            { { 9'500, 10, 0, mss, 0 }, { 18'200, 20, 0, mss, 0 }, { 27'000, 30, 0, mss, 0 } } },
        { "a gap, then its repair releases all",
            { { 10'000, 10, 0, mss, 0 }, { 10'000, 15, 5, mss, 5'000 }, { 10'000, 18, 8, mss, 8'000 },
                { 19'000, 19, 8, mss, 0 } } },
        // Tail drops lose segments in a row; their repairs arrive one by one, each in order.
        { "a long gap repaired a segment at a time",
            { { 10'000, 10, 0, mss, 0 }, { 10'000, 16, 6, mss, 6'000 }, { 11'000, 17, 6, mss, 6'000 },
                { 12'000, 18, 6, mss, 6'000 }, { 20'000, 19, 6, mss, 0 } } },
        { "a repair that leaves a second gap",
            { { 10'000, 10, 0, mss, 0 }, { 10'000, 16, 6, mss, 6'000 }, { 14'000, 17, 6, mss, 3'000 },
                { 18'000, 18, 6, mss, 0 } } },
        { "nothing arrived: as before",
            { { 10'000, 10, 0, mss, 0 }, { 10'000, 13, 3, mss, 3'000 }, { 10'000, 13, 3, mss, 3'000 } } },
        { "the segment size grows while data waits",
            { { 10'000, 10, 0, mss, 0 }, { 10'000, 13, 3, mss, 3'000 }, { 10'000, 13, 3, 1'400, 3'000 },
                { 10'000, 14, 4, 1'400, 4'400 } } },
        { "a new connection starts over",
            { { 500'000, 500, 0, mss, 0 }, { 500'000, 505, 5, mss, 5'000 }, { 2'000, 2, 0, mss, 0 },
                { 2'000, 4, 2, mss, 2'000 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldBytes held;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const auto& look = c.looks[i];
            held.observe({ .in_order_bytes = look.in_order,
                .segments = look.segments,
                .out_of_order_segments = look.out_of_order,
                .segment_size = look.size });
            EXPECT_EQ(held.bytes(), look.held) << "look " << i;
        }
    }
}

} // namespace
} // namespace brisklane::engine
