/*
 * Checks the arithmetic that turns probe times and interval figures into a responsiveness result,
 * using tables of inputs with results worked out by hand. Times in milliseconds are trimmed and
 * averaged, then turned into round trips per minute as 60,000 divided by the time; the foreign and
 * loaded figures are averaged into one. Separate tables cover the moving average, the stability
 * test and the confidence drawn from it. Where no figure can be formed, the result is an empty
 * optional, which the shared comparison helper tells apart from zero.
 */
#include "engine/rpm/responsiveness_math.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

namespace brisklane::engine {
namespace {

using Samples = std::vector<double>;

std::string describe(const std::optional<double>& value)
{
    return value ? std::to_string(*value) : "none";
}

void expect_same(const std::optional<double>& actual, const std::optional<double>& expected)
{
    // Fatal, so that an empty value is not dereferenced below. It leaves only this helper, and the
    // calling test goes on with its next check.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << describe(actual) << " for " << describe(expected);
    if (expected) {
        EXPECT_DOUBLE_EQ(*actual, *expected);
    }
}

TEST(ResponsivenessMath, MovingAverageTakesTheLastFourIntervals)
{
    struct Case {
        Samples per_interval;
        double expected;
    };
    // With fewer than four intervals, those present are averaged, and none at all gives 0. For 1
    // to 6, the last four make (3 + 4 + 5 + 6) / 4 = 4.5.
    const Case cases[] = {
        { {}, 0.0 },
        { { 5 }, 5.0 },
        { { 1, 2, 3 }, 2.0 },
        { { 1, 2, 3, 4 }, 2.5 },
        { { 1, 2, 3, 4, 5, 6 }, 4.5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.per_interval));
        EXPECT_DOUBLE_EQ(moving_average(c.per_interval), c.expected);
    }
}

TEST(ResponsivenessMath, StableWhenTheLastFourSpreadLessThanFivePercent)
{
    struct Case {
        Samples moving_averages;
        bool stable;
    };
    // The deviations noted are population standard deviations: 90, 100, 100, 100 has mean 97.5 and
    // variance (56.25 + 3 * 6.25) / 4 = 18.75, whose root is 4.33. Four equal averages of 0 or -1
    // have no spread at all, yet are not stable.
    const Case cases[] = {
        { {}, false },
        { { 100, 100, 100 }, false }, // fewer than four
        { { 100, 100, 100, 100 }, true },
        { { 90, 100, 100, 100 }, true }, // deviation 4.33
        { { 80, 100, 100, 100 }, false }, // deviation 8.66
        { { 91, 100, 91, 100 }, true }, // deviation 4.5
        { { 90, 100, 90, 100 }, false }, // deviation exactly 5% is not below it
        { { 0, 100, 100, 100, 100 }, true }, // only the last four count
        { { 100, 100, 100, 100, 50 }, false },
        { { 0, 0, 0, 0 }, false }, // nothing flowing is not saturation
        { { -1, -1, -1, -1 }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.moving_averages));
        EXPECT_EQ(is_stable(c.moving_averages), c.stable);
    }
}

Samples counting_to(int last)
{
    Samples values(static_cast<std::size_t>(last));
    std::iota(values.begin(), values.end(), 1.0);
    return values;
}

Samples with(Samples values, std::initializer_list<double> more)
{
    // The additions go to the end, and the caller's samples stay as they were because they came in
    // by value.
    values.insert(values.end(), more);
    return values;
}

TEST(ResponsivenessMath, TrimmedMeanDropsTheHighestFivePercent)
{
    struct Case {
        const char* name;
        Samples samples;
        std::optional<double> expected;
    };
    // The number dropped is 5% of the count, rounded down: 0.95 gives none of nineteen, 1.95 one
    // of thirty-nine, and 2 two of forty. After dropping the 1000, twenty samples leave 1 to 19,
    // with mean 190 / 19 = 10, wherever the 1000 stood.
    const Case cases[] = {
        { "no samples", {}, std::nullopt },
        { "one sample", { 7 }, 7.0 },
        { "unsorted, nothing dropped", { 3, 1, 2 }, 2.0 },
        // Nineteen samples keep all of them: dropping one would keep less than 95%.
        { "nineteen", with(counting_to(18), { 1000 }), (171.0 + 1000.0) / 19 },
        { "twenty drop one", with(counting_to(19), { 1000 }), 10.0 },
        { "twenty, the highest first",
            with({ 1000 }, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 }), 10.0 },
        { "thirty-nine drop one", with(counting_to(38), { 500 }), 19.5 },
        { "forty drop two", with(counting_to(38), { 500, 600 }), 19.5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(trimmed_mean(c.samples), c.expected);
    }
}

TEST(ResponsivenessMath, ForeignRpmAveragesTheKindsOfProbe)
{
    struct Case {
        const char* name;
        Samples tcp_f_ms;
        std::optional<Samples> tls_f_ms; // none: a plain-HTTP path
        Samples http_f_ms;
        std::optional<double> expected;
    };
    // Each kind is trimmed and averaged by itself first, so many probes of one kind do not
    // outweigh another. With TLS, (10 + 20 + 30) / 3 = 20 ms gives 60,000 / 20 = 3000; without it,
    // (10 + 30) / 2 gives the same. An empty TLS list differs from none: it means handshakes were
    // due but not measured, so there is no figure.
    const Case cases[] = {
        { "with TLS", { 10 }, Samples { 20 }, { 30 }, 3000.0 },
        { "with TLS, several each", { 0, 20 }, Samples { 20, 20 }, { 40, 20 }, 3000.0 },
        { "without TLS", { 10 }, std::nullopt, { 30 }, 3000.0 },
        { "without TLS, one slow handshake trimmed", with(Samples(19, 10.0), { 900 }), std::nullopt, { 30 },
            3000.0 },
        { "no handshakes", {}, std::nullopt, { 30 }, std::nullopt },
        { "no answers", { 10 }, std::nullopt, {}, std::nullopt },
        { "no TLS handshakes on a TLS path", { 10 }, Samples {}, { 30 }, std::nullopt },
        { "zero time", { 0 }, std::nullopt, { 0 }, std::nullopt },
        { "negative time", { -5 }, Samples { 1 }, { 1 }, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(c.tls_f_ms ? foreign_rpm(c.tcp_f_ms, *c.tls_f_ms, c.http_f_ms)
                               : foreign_rpm(c.tcp_f_ms, c.http_f_ms),
            c.expected);
    }
}

TEST(ResponsivenessMath, LoadedRpmAndTheFigureTheyMake)
{
    expect_same(loaded_rpm(Samples { 50 }), 1200.0);
    // The 5000 is the one sample of twenty that trimming drops, which leaves 50 ms and 60,000 / 50
    // = 1200.
    expect_same(loaded_rpm(with(Samples(19, 50.0), { 5000 })), 1200.0);
    expect_same(loaded_rpm(Samples {}), std::nullopt);
    expect_same(loaded_rpm(Samples { 0 }), std::nullopt);

    // The plain mean, (3000 + 1200) / 2. One missing side leaves no figure, not the other side's
    // value.
    expect_same(rpm(3000.0, 1200.0), 2100.0);
    expect_same(rpm(std::nullopt, 1200.0), std::nullopt);
    expect_same(rpm(3000.0, std::nullopt), std::nullopt);

    // The same conversion backwards, 60,000 / 600 = 100 ms; zero and negative rates have no
    // latency.
    expect_same(working_latency_ms(600.0), 100.0);
    expect_same(working_latency_ms(0.0), std::nullopt);
    expect_same(working_latency_ms(-600.0), std::nullopt);
}

TEST(ResponsivenessMath, ConfidenceNeedsFourIntervalsThenStability)
{
    struct Case {
        std::size_t intervals_run;
        bool stable;
        Confidence expected;
    };
    // Both sides of the limit are tested: three intervals stay Low even when stable, and from four
    // on stability alone decides between Medium and High.
    const Case cases[] = {
        { 0, false, Confidence::Low },
        { 3, false, Confidence::Low },
        { 3, true, Confidence::Low },
        { 4, false, Confidence::Medium },
        { 4, true, Confidence::High },
        { 12, false, Confidence::Medium },
        { 12, true, Confidence::High },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.intervals_run << " intervals, stable " << c.stable);
        EXPECT_EQ(confidence(c.intervals_run, c.stable), c.expected);
    }
}

} // namespace
} // namespace brisklane::engine
