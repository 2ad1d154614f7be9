/*
 * Plays scripted measurement runs and working-conditions stages that send fixed events through the
 * controller's channel and return a fixed result or error. Some finish at once; others hold their
 * state until the cancel flag is set or the receiver is gone. Those waits have a time limit and
 * fail with a message of their own, so a test that forgets its part ends with a clear reason
 * instead of hanging.
 */
#include "support/stand_in_runners.hpp"

#include "support/poll_until.hpp"

#include <string>
#include <thread>

namespace brisklane::test {

using namespace std::chrono_literals;

TestResults sample_results()
{
    return { 12.5, 1.75, 94.37, 12.125, 432'652'288, 1'116'691'497 };
}

ProgressSnapshot sample_snapshot()
{
    return { 3'200ms, 10s, 12.125, 47'500'000, Phase::Upload };
}

// Looks neither at the flag nor at whether a send succeeded, so it reaches its results in any
// case.
Result<TestResults> complete_run(TestConfig, const EventSender& sender, const CancelFlag&)
{
    (void)sender.send(StatusText { "Measuring latency..." });
    (void)sender.send(StatusText { "Testing download..." });
    (void)sender.send(ProgressReport { { 1s, 10s, 94.0, 1'000'000, Phase::Download } });
    (void)sender.send(StatusText { "Testing upload..." });
    (void)sender.send(ProgressReport { sample_snapshot() });
    return sample_results();
}

Result<TestResults> echo_config(TestConfig config, const EventSender& sender, const CancelFlag&)
{
    // The cast drops the fraction of a second; the text's fourth part restores it as the remainder
    // of the raw tick count. With nanosecond ticks, 2.5 s gives "2|500000000".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.phase_duration).count();
    (void)sender.send(StatusText { config.download_url + "|" + config.upload_url + "|" + std::to_string(secs)
        + "|" + std::to_string(config.phase_duration.count() % 1'000'000'000) });
    return fail("echoed");
}

Result<TestResults> failing_run(TestConfig, const EventSender&, const CancelFlag&)
{
    return fail("Download failed: HTTP status 500");
}

Result<TestResults> run_until_cancelled(TestConfig, const EventSender&, const CancelFlag& cancel)
{
    // Gives up after poll_until's default of 20 seconds, with a text that cannot be taken for the
    // normal cancelled one.
    if (!poll_until([&] { return cancel.is_set(); })) return fail("the test never pressed Stop");
    return fail(std::string(cancelled_text));
}

Result<TestResults> complete_despite_stop(TestConfig, const EventSender&, const CancelFlag& cancel)
{
    if (!poll_until([&] { return cancel.is_set(); })) return fail("the test never pressed Stop");
    return sample_results();
}

Result<TestResults> run_until_window_closes(TestConfig, const EventSender& sender, const CancelFlag&)
{
    const auto deadline = std::chrono::steady_clock::now() + default_deadline;
    // A failed send is the only sign that the receiver is gone. The 5 ms pause below keeps the
    // queue small: at most about 4,000 reports in the 20 seconds allowed.
    while (sender.send(ProgressReport { sample_snapshot() })) {
        if (std::chrono::steady_clock::now() > deadline) return fail("the test never let go");
        std::this_thread::sleep_for(5ms);
    }
    return fail(std::string(cancelled_text));
}

// The last figure is the milliseconds per round trip that follow from the RPM: 60000 / 612 is
// about 98.04, and 60000 / 240 is exactly 250.
WorkingSnapshot sample_working(Phase phase)
{
    if (phase == Phase::Download)
        return { Phase::Download, 6, 12, 941.2, 7, 612.0, Confidence::High, 60000.0 / 612.0 };
    return { Phase::Upload, 12, 12, 95.3, 5, 240.0, Confidence::Medium, 60000.0 / 240.0 };
}

namespace {

// The status and the first, empty, snapshot with which each direction begins.
void begin_direction(const EventSender& sender, Phase phase)
{
    (void)sender.send(StatusText { working_status_text(phase) });
    (void)sender.send(
        WorkingProgress { { phase, 0, 12, 0.0, 1, std::nullopt, Confidence::Low, std::nullopt } });
}

} // namespace

Result<> complete_stage(const TestConfig&, const EventSender& sender, const CancelFlag&)
{
    for (const Phase phase : { Phase::Download, Phase::Upload }) {
        begin_direction(sender, phase);
        (void)sender.send(WorkingProgress { sample_working(phase) });
    }
    // Results come in a loop of their own, so neither direction's result is sent before both have
    // reported progress.
    for (const Phase phase : { Phase::Download, Phase::Upload })
        (void)sender.send(WorkingResult { sample_working(phase) });
    return {};
}

Result<> stage_until_cancelled(const TestConfig&, const EventSender& sender, const CancelFlag& cancel)
{
    // The status goes out before the wait, so a test can see the stage begin and only then press
    // Stop.
    begin_direction(sender, Phase::Download);
    if (!poll_until([&] { return cancel.is_set(); })) return fail("the test never pressed Stop");
    return fail(std::string(cancelled_text));
}

Result<> failing_stage(const TestConfig&, const EventSender& sender, const CancelFlag&)
{
    begin_direction(sender, Phase::Download);
    (void)sender.send(WorkingProgress { sample_working(Phase::Download) });
    // The upload begins before the download's result is sent, so the failure arrives with one
    // direction finished and the other only started.
    begin_direction(sender, Phase::Upload);
    (void)sender.send(WorkingResult { sample_working(Phase::Download) });
    return fail("Responsiveness failed: HTTP 404 Not Found");
}

} // namespace brisklane::test
