/*
 * Checks how PhaseMeter turns finished requests into a rate and when it sends progress through its
 * channel. Requests go in through record_request, which adds to busy_time and, for long enough
 * ones, to samples; phase_rate then reads both, while report_at sends a snapshot to the receiver.
 * Instants are passed in relative to a start, so the timing tests never wait. Each test builds its
 * own channel and meter, because the throttle and the samples carry over from call to call.
 */
#include "engine/run/phase_meter.hpp"
#include "support/progress_reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

using test::take_reports;

TEST(PhaseMeter, RequestsOfAtLeastTenMillisecondsGiveASample)
{
    struct Case {
        Span request_time;
        bool sample;
    };
    // The limit is inclusive: 10 ms counts, one nanosecond less does not.
    const Case cases[] = {
        { 10ms, true },
        { Span(9'999'999), false },
        { Span(1), false },
        { 1s, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_time.count());
        auto [sender, receiver] = make_channel<TestEvent>();
        PhaseMeter meter(Phase::Download, 10s, Clock::now(), sender);
        meter.record_request(1'250'000, c.request_time);
        // Busy time grows even when the request is too short for a sample; the fallback rate
        // depends on it.
        EXPECT_EQ(meter.busy_time, c.request_time);
        ASSERT_EQ(meter.samples.size(), c.sample ? 1u : 0u);
        if (c.sample) {
            // 1,250,000 bytes are 10 megabits, so the sample is 10 over the seconds taken: 1000
            // Mbps for 10 ms, 10 Mbps for 1 s.
            EXPECT_DOUBLE_EQ(meter.samples[0], 10.0 / span_seconds(c.request_time));
        }
    }
}

TEST(PhaseMeter, RateIsTheNinetiethPercentileThenBusyTimeThenZero)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter meter(Phase::Upload, 10s, Clock::now(), sender);
    // With neither samples nor busy time the rate is zero rather than a division by zero.
    EXPECT_EQ(meter.phase_rate(), 0.0);

    // Only short requests: bytes over the time they took.
    meter.bytes = 40'000;
    // record_request leaves the byte total alone, so it is set by hand above; were it added here
    // too, the rate would be 64 and not 32 Mbps.
    meter.record_request(20'000, 5ms);
    meter.record_request(20'000, 5ms);
    EXPECT_DOUBLE_EQ(meter.phase_rate(), 40'000 * 8 / (0.010 * 1e6));

    // Ten samples of 1 to 10 Mbps: the 0.9 percentile is 9.1.
    for (int mbps = 1; mbps <= 10; ++mbps)
        meter.record_request(static_cast<std::uint64_t>(mbps) * 125'000, 1s);
    // The position is 0.9 * 9 = 8.1, a tenth of the way from 9 to 10. The two short requests left
    // no sample, so they do not shift it.
    EXPECT_NEAR(meter.phase_rate(), 9.1, 1e-9);
}

TEST(PhaseMeter, UploadSamplesOfRequestsTenTimesSmallerAreHeldToWhatTheLargestSustained)
{
    struct Case {
        Phase phase;
        std::uint64_t small_size;
        double rate;
    };
    // Two 1,000,000-byte requests at 8 Mbps and one small request at 16 Mbps: held, the small one
    // counts at 8; taken as it is, the 0.9 percentile of 8, 8 and 16 is 14.4.
    const Case cases[] = {
        { Phase::Upload, 100'000, 8.0 },
        { Phase::Upload, 100'001, 14.4 },
        { Phase::Download, 100'000, 14.4 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.small_size);
        auto [sender, receiver] = make_channel<TestEvent>();
        PhaseMeter meter(c.phase, 10s, Clock::now(), sender);
        meter.record_request(1'000'000, 1s);
        // 2e6 bytes per second is 16 Mbps. 100,000 bytes take 50 ms, well over the sampling limit;
        // 100,001 is one byte more than a tenth of the largest size and so is not held.
        meter.record_request(
            c.small_size, seconds_to_span(static_cast<double>(c.small_size) / 2e6), c.small_size);
        meter.record_request(500'000, 500ms, 1'000'000); // cut short, at the same rate
        // Unheld, the position is 0.9 * 2 = 1.8, which gives 8 + 0.8 * 8 = 14.4.
        EXPECT_NEAR(meter.phase_rate(), c.rate, 1e-9);
    }
}

TEST(PhaseMeter, UnforcedReportsAreThrottledToOnePerQuarterSecond)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    const Instant started = Clock::now();
    PhaseMeter meter(Phase::Download, 10s, started, sender);

    struct Step {
        Span at; // after `started`
        bool forced;
        bool sent;
    };
    // The steps share one meter, so their order matters. A refused report does not move the mark:
    // the one at 520 ms goes out 1 ms after a refusal, because 250 ms have passed since 270 ms.
    const Step steps[] = {
        { Span(249'999'999), false, false }, // measured from `started` before any report
        { 250ms, false, true },
        { 260ms, false, false },
        { 270ms, true, true }, // forced always goes
        { 519ms, false, false }, // 249 ms after the forced one
        { 520ms, false, true },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        meter.report_at(started + s.at, s.forced);
        // Emptying the channel at every step makes the count below belong to this step alone.
        const auto reports = take_reports(receiver);
        ASSERT_EQ(reports.size(), s.sent ? 1u : 0u);
        if (s.sent) {
            EXPECT_EQ(reports[0].elapsed, s.at);
        }
    }
}

TEST(PhaseMeter, OfferedRateIsShownOnlyWhileThereIsNoSample)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    const Instant started = Clock::now();
    PhaseMeter meter(Phase::Download, 10s, started, sender);
    meter.bytes = 123;

    meter.report_at(started + 1s, true, 42.0);
    // From here on the sample decides, and the 42.0 offered in the next report is ignored.
    meter.record_request(1'000'000, 1s); // 8 Mbps
    meter.report_at(started + 2s, true, 42.0);
    meter.report_at(started + 3s, true);

    const auto reports = take_reports(receiver);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_DOUBLE_EQ(reports[0].mbps, 42.0);
    EXPECT_DOUBLE_EQ(reports[1].mbps, 8.0);
    EXPECT_DOUBLE_EQ(reports[2].mbps, 8.0);
    EXPECT_EQ(reports[0].bytes, 123u);
    EXPECT_EQ(reports[0].phase, Phase::Download);
    EXPECT_EQ(reports[0].duration, 10s);
}

TEST(PhaseMeter, ElapsedNeverExceedsTheBudget)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    const Instant started = Clock::now();
    PhaseMeter meter(Phase::Upload, 5s, started, sender);
    meter.report_at(started + 7s, true);
    const auto reports = take_reports(receiver);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].elapsed, 5s);
    EXPECT_EQ(reports[0].phase, Phase::Upload);
}

TEST(PhaseMeter, AReportToAClosedWindowIsDroppedAndStillResetsTheThrottle)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    const Instant started = Clock::now();
    PhaseMeter meter(Phase::Download, 10s, started, sender);
    {
        // The local takes over the receiver and dies at the closing brace, which closes the
        // receiving end while the sender lives on.
        auto gone = std::move(receiver);
    }
    meter.report_at(started + 1s, false);
    EXPECT_EQ(meter.last_report, started + 1s);
}

} // namespace
} // namespace brisklane::engine
