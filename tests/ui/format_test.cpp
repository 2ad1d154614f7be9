/*
 * Pins the exact text the formatters produce from raw measurements, unit suffix included where
 * there is one, with ties chosen so that a change of rounding rule fails.
 */
#include "ui/format.hpp"

#include <gtest/gtest.h>

namespace brisklane::ui {
namespace {

TEST(Format, LatencyRoundsHalfToEven)
{
    // 12.5 and 13.5 are exact ties that go to the even neighbours 12 and 14; rounding half up
    // would give 13 for the first.
    const std::pair<double, const char*> cases[] = {
        { 12.5, "12 ms" },
        { 13.5, "14 ms" },
        { 0.4, "0 ms" },
        { 0.0, "0 ms" },
        { 20.000001, "20 ms" },
        { 1234.6, "1235 ms" },
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(format_latency(value), text);
    }
}

TEST(Format, RateHasTwoDecimalsAndNoSeparators)
{
    // 12.125 and 12.375 are exact in binary, so they are true ties: 12.12 keeps its even digit,
    // 12.38 rounds up to one.
    const std::pair<double, const char*> cases[] = {
        { 0.0, "0.00 Mbps" }, { 12.125, "12.12 Mbps" }, { 12.375, "12.38 Mbps" }, { 1234.5, "1234.50 Mbps" },
        { 94.37, "94.37 Mbps" }, { 0.005, "0.01 Mbps" }, // 0.005 is slightly above the half in binary
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(format_rate(value), text);
    }
}

TEST(Format, JitterHasOneDecimal)
{
    EXPECT_EQ(format_jitter(1.25), "1.2");
    EXPECT_EQ(format_jitter(0.0), "0.0");
    EXPECT_EQ(format_jitter(1.75), "1.8");
}

TEST(Format, BytesSwitchToGigabytesOnTheExactValue)
{
    // The unit is chosen before rounding: one byte short of 2^30 still reads 1024.0 MB, and 2^30
    // itself reads 1.00 GB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        { 0, "0.0 MB" },
        { 262'144, "0.2 MB" },
        { 1'048'576, "1.0 MB" },
        { 432'652'288, "412.6 MB" },
        { 1'073'741'823, "1024.0 MB" },
        { 1'073'741'824, "1.00 GB" },
        { 5'368'709'120, "5.00 GB" },
        { 1'116'691'497, "1.04 GB" },
        { UINT64_MAX, "17179869184.00 GB" },
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(format_bytes(value), text);
    }
}

TEST(Format, SecondsHaveOneDecimal)
{
    // 0.25f is an exact tie and goes to the even 0.2.
    EXPECT_EQ(format_seconds(10.0f), "10.0");
    EXPECT_EQ(format_seconds(3.2f), "3.2");
    EXPECT_EQ(format_seconds(0.25f), "0.2");
}

} // namespace
} // namespace brisklane::ui
