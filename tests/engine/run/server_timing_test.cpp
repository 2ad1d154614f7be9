#include "engine/run/server_timing.hpp"

#include <gtest/gtest.h>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

TEST(ServerTiming, ReadsTheReportedProcessingTime)
{
    struct Case {
        std::string_view value;
        std::optional<Span> processing;
    };
    const Case cases[] = {
        { "cfRequestDuration;dur=12.5", 12'500'000ns },
        // The first total wins; a parameter other than dur before it is passed over.
        { "cfReqDur;desc=\"x\";dur=7, cfRequestDuration;dur=9", 7ms },
        // Without a total, the cfspeed entries add up and others are ignored.
        { "cfSpeedA;dur=3, cfspeedB;dur=4.5, other;dur=100", 7'500'000ns },
        // The first dur does not parse, so the entry says nothing at all.
        { "cfrequestduration;dur=abc;dur=5", std::nullopt },
        { "cfrequestduration;dur=0.01", std::nullopt },
        { "cfrequestduration;dur=0.011", 11'000ns },
        { "cfrequestduration;  dur=5  ", 5ms },
        { "cfrequestduration;DUR=5", std::nullopt },
        { "cfrequestduration;dur= 5", std::nullopt },
        { "cfrequestduration;dur=5\x80", std::nullopt },
        { "cfrequestduration;dur=\x7f", std::nullopt },
        { "\tcfrequestduration\t;\tdur=5\t", 5ms },
        { "", std::nullopt },
        { "other;dur=50", std::nullopt },
        { "cfspeedonly;desc=x", std::nullopt },
        // A total that is not a usable number hides the cfspeed entries.
        { "cfreqdur;dur=-1, cfspeedA;dur=3", std::nullopt },
        { "cfreqdur;dur=nan", std::nullopt },
        { "cfreqdur;dur=inf", std::nullopt },
        { "cfreqdur;dur=-Infinity", std::nullopt },
        { "cfspeedA;dur=1e-400, cfspeedB;dur=5", 5ms },
        { "cfreqdur;dur=1e-400, cfrequestduration;dur=5", std::nullopt },
        { "cfreqdur;dur=+2.5e1", 25ms },
        { "cfreqdur;dur=.5", 500us },
        { "cfreqdur;dur=3.", 3ms },
        { "cfreqdur;dur=.", std::nullopt },
        { "cfreqdur;dur=1e", std::nullopt },
        { "cfreqdur;dur=nan(1)", std::nullopt },
        { "cfreqdur;dur=0x10", std::nullopt },
        // A comma inside quotes still splits: the second half is an entry of its own.
        { "x;desc=\"a, cfspeedX\";dur=9", 9ms },
        // Absurd reports neither crash nor vanish: they become the largest span.
        { "cfreqdur;dur=1e300", max_span },
        { "cfreqdur;dur=1e400", std::nullopt }, // infinite after parsing
        { "cfreqdur;dur=99999999999999999999999", max_span },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_server_timing(c.value), c.processing);
    }
}

} // namespace
} // namespace brisklane::engine
