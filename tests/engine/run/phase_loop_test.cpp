/*
 * Runs run_phase against scripted request outcomes instead of a server, to check which sizes the
 * loop asks for, when it stops, which failures it passes on and how many reports it sends. A test
 * ties a meter to a channel, gives that same meter to ScriptedRequests and run_phase, then looks
 * at the recorded calls, the meter and the drained reports. The scripted durations are values
 * handed back, not time slept, so a 60 s budget is not used up by them. The routine touches only
 * the meter's byte count; samples and busy time have to come from run_phase's side.
 */
#include "engine/run/phase_loop.hpp"
#include "support/progress_reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

using test::take_reports;

// A request routine that answers from a script, slot by slot, and remembers the sizes asked for.
// Completed slots add their bytes to the meter as the real routines do.
struct ScriptedRequests {
    ScriptedRequests(PhaseMeter& meter_, std::vector<RequestOutcome> script_)
        : meter(meter_)
        , script(std::move(script_))
    {
    }

    // Held by reference, so the meter must outlive this object. It must also be the one given to
    // run_phase, or the bytes land where the phase does not count them.
    PhaseMeter& meter;
    // Must hold at least one entry: with none, the index in routine() would wrap below zero.
    std::vector<RequestOutcome> script; // the last entry repeats
    std::vector<std::uint64_t> sizes;
    std::vector<Instant> deadlines;

    // The returned routine captures this object by pointer, so the object must stay alive and in
    // place while the phase runs.
    RequestRoutine routine()
    {
        return [this](std::uint64_t size, Instant deadline) {
            sizes.push_back(size);
            deadlines.push_back(deadline);
            // The size was pushed just above, so sizes.size() is the number of this call, counted
            // from one. With two entries, calls 1, 2 and 3 read slots 0, 1 and 1. The slot is
            // copied, so a repeated one stays intact.
            RequestOutcome outcome = script[std::min(sizes.size(), script.size()) - 1];
            if (auto* done = std::get_if<RequestCompleted>(&outcome)) meter.bytes += done->moved;
            return outcome;
        };
    }
};

// Six requests when run to the end. Each step has its own size, so the recorded sizes show how far
// the loop got.
const SizeStep small_schedule[] = { { 100, 3 }, { 200, 2 }, { 300, 1 } };

TEST(PhaseLoop, ZeroBudgetEndsBeforeTheFirstRequestWithOneFinalReport)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter meter(Phase::Download, Span::zero(), Clock::now(), sender);
    ScriptedRequests requests(meter, { RequestCompleted { 100, 20ms } });

    // The script would complete a request if asked, so the empty sizes prove that the budget is
    // checked first.
    ASSERT_TRUE(run_phase(meter, small_schedule, requests.routine(), true));
    EXPECT_TRUE(requests.sizes.empty());
    EXPECT_TRUE(meter.samples.empty());
    EXPECT_EQ(meter.busy_time, Span::zero());
    const auto reports = take_reports(receiver);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].mbps, 0.0);
    // Some time has passed since the meter's start, but elapsed is capped at the budget, here
    // zero.
    EXPECT_EQ(reports[0].elapsed, Span::zero());
    EXPECT_EQ(reports[0].bytes, 0u);
}

TEST(PhaseLoop, RequestsUnderTenMillisecondsGiveTheBusyTimeRate)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter meter(Phase::Upload, 60s, Clock::now(), sender);
    ScriptedRequests requests(meter, { RequestCompleted { 1'000, 4ms } });

    ASSERT_TRUE(run_phase(meter, small_schedule, requests.routine(), false));
    EXPECT_EQ(requests.sizes, (std::vector<std::uint64_t> { 100, 100, 100, 200, 200, 300 }));
    EXPECT_TRUE(meter.samples.empty());
    // Requests too short for a sample still count as busy time: 6 times 4 ms.
    EXPECT_EQ(meter.busy_time, 24ms);
    // Each scripted answer moves 1'000 bytes whatever size was asked, so 48'000 bits over 24'000
    // microseconds give 2 Mbps.
    const double expected_mbps = 6'000 * 8 / (0.024 * 1e6);
    EXPECT_DOUBLE_EQ(meter.phase_rate(), expected_mbps);
    const auto reports = take_reports(receiver);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].mbps, expected_mbps);
    EXPECT_EQ(reports[0].bytes, 6'000u);
}

TEST(PhaseLoop, ASlowRequestEndsThePhaseAfterItsStep)
{
    struct Case {
        Span first_request;
        std::vector<std::uint64_t> sizes;
    };
    const Case cases[] = {
        { 1200ms, { 100, 100, 100 } },
        { 1s, { 100, 100, 100 } }, // exactly one second is slow
        { Span(999'999'999), { 100, 100, 100, 200, 200, 300 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_request.count());
        auto [sender, receiver] = make_channel<TestEvent>();
        PhaseMeter meter(Phase::Download, 60s, Clock::now(), sender);
        // Only the first request is slow; the 20 ms entry repeats for the rest. The quick ones
        // that finish the step must not make the loop forget the slow one.
        ScriptedRequests requests(
            meter, { RequestCompleted { 100, c.first_request }, RequestCompleted { 100, 20ms } });
        ASSERT_TRUE(run_phase(meter, small_schedule, requests.routine(), false));
        EXPECT_EQ(requests.sizes, c.sizes);
        EXPECT_EQ(meter.samples.size(), c.sizes.size());
    }
}

// Once a sample exists, a failed request ends the phase normally; before that, its text fails the
// phase. Two texts ignore this rule: the spent budget ends the phase normally even with nothing
// measured, and a cancel fails it even after a sample.
TEST(PhaseLoop, FailuresAreJudgedByWhatThePhaseHasMeasured)
{
    const std::string http_500 = "Download failed: HTTP 500 Internal Server Error";
    const RequestOutcome sample = RequestCompleted { 100'000, 20ms };
    // Completes, but 1 ms is too short to leave a sample, so a failure after it is judged as if
    // nothing had been measured.
    const RequestOutcome short_request = RequestCompleted { 100, 1ms };
    struct Case {
        const char* name;
        std::vector<RequestOutcome> script;
        std::optional<std::string> failure; // none: the phase ends normally
        // Includes the failing request, which is not tried again.
        std::size_t requests;
    };
    const Case cases[] = {
        { "500 first", { RequestFailed { http_500 } }, http_500, 1 },
        { "500 after a sample", { sample, RequestFailed { http_500 } }, std::nullopt, 2 },
        { "500 after a request without sample", { short_request, RequestFailed { http_500 } }, http_500, 2 },
        { "budget first", { RequestFailed { std::string(phase_duration_reached_text) } }, std::nullopt, 1 },
        { "cancel first", { RequestFailed { std::string(cancelled_text) } }, std::string(cancelled_text), 1 },
        { "cancel after a sample", { sample, RequestFailed { std::string(cancelled_text) } },
            std::string(cancelled_text), 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_channel<TestEvent>();
        PhaseMeter meter(Phase::Download, 60s, Clock::now(), sender);
        ScriptedRequests requests(meter, c.script);
        auto result = run_phase(meter, small_schedule, requests.routine(), false);
        EXPECT_EQ(requests.sizes.size(), c.requests);
        const auto reports = take_reports(receiver);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
            EXPECT_TRUE(reports.empty()); // a run that ends gets no final report
        } else {
            ASSERT_TRUE(result);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_DOUBLE_EQ(reports[0].mbps, meter.phase_rate());
        }
    }
}

TEST(PhaseLoop, TheBudgetIsCheckedBeforeEveryRequestAndEveryRequestGetsTheSameDeadline)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    const Instant started = Clock::now();
    PhaseMeter meter(Phase::Download, 30s, started, sender);
    ScriptedRequests requests(meter, { RequestCompleted { 100, 20ms } });
    int calls = 0;
    const RequestRoutine inner = requests.routine();
    // The second request "takes" the rest of the budget: the phase start moves into the past.
    const RequestRoutine routine = [&](std::uint64_t size, Instant deadline) {
        // The deadline was already passed in by value, so this shift cannot change it for the
        // second request. The loop sees the new start at its next budget check and makes no third
        // call.
        if (++calls == 2) meter.started -= 30s;
        return inner(size, deadline);
    };
    ASSERT_TRUE(run_phase(meter, small_schedule, routine, false));
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(requests.deadlines.size(), 2u);
    EXPECT_EQ(requests.deadlines[0], started + 30s);
    EXPECT_EQ(requests.deadlines[1], started + 30s);
    const auto reports = take_reports(receiver);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].elapsed, 30s); // ran past the budget, shown as exactly the budget
}

TEST(PhaseLoop, ReportEachConsidersAReportAfterEveryCompletedRequest)
{
    for (bool report_each : { false, true }) {
        SCOPED_TRACE(report_each);
        auto [sender, receiver] = make_channel<TestEvent>();
        // The last report lies a second back, so the first completed request may report at once;
        // the rest follow within the 250 ms throttle.
        PhaseMeter meter(Phase::Upload, 60s, Clock::now() - 1s, sender);
        ScriptedRequests requests(meter, { RequestCompleted { 100, 20ms } });
        ASSERT_TRUE(run_phase(meter, small_schedule, requests.routine(), report_each));
        // The first completed request gives one report and the end of the phase the other. The
        // final one is sent even though it falls within the throttle.
        EXPECT_EQ(take_reports(receiver).size(), report_each ? 2u : 1u);
    }
}

} // namespace
} // namespace brisklane::engine
