#pragma once

#include "app/meter_app.hpp"

// Stand-ins for the measurement that the run controller starts, for tests where the network is
// not the point. Each is a plain function, as the controller takes a function pointer.
namespace brisklane::test {

// The results that `complete_run` returns.
[[nodiscard]] TestResults sample_results();
// The last snapshot that `complete_run` reports.
[[nodiscard]] ProgressSnapshot sample_snapshot();

// Sends the usual status texts and one upload snapshot, then returns `sample_results()`.
Result<TestResults> complete_run(TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// Sends one status text describing the config it got ("<download>|<upload>|<seconds>"), then
// fails with "echoed".
Result<TestResults> echo_config(TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// Fails at once with "Download failed: HTTP status 500".
Result<TestResults> failing_run(TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// Waits for the flag and then ends as a stopped run does, with "Cancelled".
Result<TestResults> run_until_cancelled(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// Waits for the flag and then returns results anyway: a run that completed just as Stop came.
Result<TestResults> complete_despite_stop(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// Ignores the flag and keeps reporting progress until the window's end of the channel is gone,
// so that the stopping state lasts as long as a test needs it.
Result<TestResults> run_until_window_closes(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// The working-conditions stage's stand-ins, which the controller runs after a completed run when
// the config asks for it.

// The figures of one finished direction: download 941.2 Mbps over 7 connections at 612 RPM
// (High), upload 95.3 Mbps over 5 at 240 RPM (Medium).
[[nodiscard]] WorkingSnapshot sample_working(Phase phase);

// Sends both directions' status texts and progress, then both results.
Result<> complete_stage(const TestConfig& config, const EventSender& sender, const CancelFlag& cancel);

// Sends the download direction's status and first snapshot, waits for the flag and ends with
// "Cancelled".
Result<> stage_until_cancelled(const TestConfig& config, const EventSender& sender, const CancelFlag& cancel);

// Finishes the download direction, then fails in the upload one with "Responsiveness failed: HTTP
// 404 Not Found", after sending the finished download's result.
Result<> failing_stage(const TestConfig& config, const EventSender& sender, const CancelFlag& cancel);

} // namespace brisklane::test
