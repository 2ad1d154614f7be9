#include "base/time_span.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisklane {
namespace {

TEST(TimeSpan, SecondsRoundToTheNearestNanosecondTiesToEven)
{
    struct Case {
        double secs;
        Span::rep nanos;
    };
    const Case cases[] = {
        { 0.0, 0 },
        { 0.012345678, 12'345'678 },
        { 1.5, 1'500'000'000 },
        { 0.0125, 12'500'000 },
        { 2.5e-10, 0 }, // below half a nanosecond
        { 0.6e-9, 1 },
        { 0.5e-9 + 1e-18, 1 }, // just above half (the double is slightly above 0.5 ns)
        { std::ldexp(1.0, -31), 0 }, // 0.4656... ns
        { std::ldexp(3.0, -32), 1 }, // 0.698... ns
        { 3.0 / 8192, 366'211 }, // 366,210.9375 ns: the product splits exactly at a 64-bit boundary
        { 20.0e-3, 20'000'000 },
        { 3600.0, 3'600'000'000'000 },
        { -1.0, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(seconds_to_span(c.secs).count(), c.nanos);
    }
}

TEST(TimeSpan, ExactHalvesGoToTheEvenCount)
{
    // m / 1024 s is an exact binary value lying exactly halfway between two nanosecond counts.
    EXPECT_EQ(seconds_to_span(1.0 / 1024).count(), 976'562); // 976,562.5 ns
    EXPECT_EQ(seconds_to_span(3.0 / 1024).count(), 2'929'688); // 2,929,687.5 ns
    EXPECT_EQ(seconds_to_span(5.0 / 1024).count(), 4'882'812); // 4,882,812.5 ns
}

TEST(TimeSpan, HugeValuesSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(seconds_to_span(1e300), max_span);
    EXPECT_EQ(seconds_to_span(std::numeric_limits<double>::infinity()), max_span);
}

TEST(TimeSpan, MillisecondsKeepNanosecondPrecision)
{
    EXPECT_DOUBLE_EQ(span_ms(Span(12'345'678)), 12.345678);
    EXPECT_DOUBLE_EQ(span_seconds(Span(3'000'000'001)), 3.000000001);
}

} // namespace
} // namespace brisklane
