#pragma once

#include "app/run_model.hpp"
#include "engine/download_phase.hpp"
#include "engine/phase_loop.hpp"
#include "engine/result.hpp"
#include "engine/upload_phase.hpp"

#include <span>

namespace brisklane::engine {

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

[[nodiscard]] Result<TestResults> run_test_with_schedules(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel, const PhaseSchedules& schedules);

} // namespace brisklane::engine
