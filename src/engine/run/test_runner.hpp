#pragma once

#include "base/cancel_flag.hpp"
#include "base/events.hpp"
#include "base/result.hpp"
#include "base/test_config.hpp"
#include "engine/run/download_phase.hpp"
#include "engine/run/phase_loop.hpp"
#include "engine/run/upload_phase.hpp"

#include <span>

namespace brisklane::engine {

// What a run has measured so far: the figures of every stage that finished, the others left at
// their initial values. A run that fails or is stopped still leaves these, for a front end that
// reports what it can.
struct MeasuredStages {
    TestResults figures;
    bool latency = false; // latency_ms and jitter_ms
    bool download = false; // download_mbps, download_bytes and the download's loaded latency
    bool upload = false; // the same for the upload
};

// One whole measurement on the calling (worker) thread: client, latency, download, upload.
// Sends the stage texts and progress reports itself; returns all six results or one failure text
// ("Cancelled" when the flag stopped it).
[[nodiscard]] Result<TestResults> run_test(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// The size schedules of the two transfer phases; the program always runs the standard ones, tests
// and benchmarks pass small ones so that a run against a local server stays short.
struct PhaseSchedules {
    std::span<const SizeStep> download = download_schedule;
    std::span<const SizeStep> upload = upload_schedule;
};

// The latency measurement of a run alone (the warm-up and twenty probes), for a front end that
// reads the working-conditions stage without the run against the link's idle latency; it sets
// the latency and jitter of `measured`.
[[nodiscard]] Result<> measure_idle_latency(
    const TestConfig& config, const CancelFlag& cancel, MeasuredStages& measured);

// `measured`, when given, holds each stage's figures as soon as the stage has finished.
[[nodiscard]] Result<TestResults> run_test_with_schedules(TestConfig config, const EventSender& sender,
    const CancelFlag& cancel, const PhaseSchedules& schedules, MeasuredStages* measured = nullptr);

} // namespace brisklane::engine
