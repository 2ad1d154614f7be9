#pragma once

#include "app/run_worker.hpp"
#include "base/cancel_flag.hpp"
#include "base/measurements.hpp"
#include "base/test_config.hpp"
#include "cli/options.hpp"
#include "cli/terminal.hpp"

#include <optional>
#include <string>

namespace brisklane::cli {

// How the worker ended, gathered from its events.
struct Outcome {
    bool completed = false; // "Done": everything asked for was measured
    std::optional<std::string> error; // the failure text that ended it
    bool cancelled = false; // stopped with Ctrl-C
    WorkingResults working; // the directions of the working-conditions stage that finished
};

// Why the measurement did not complete, or none when it did.
[[nodiscard]] std::optional<std::string> ended_early(const Outcome& outcome);

// Runs what the options ask for on the app's worker thread: the run, followed by the
// working-conditions stage when `config.responsiveness` is set, or the stage alone for
// --responsiveness-only. This thread meanwhile follows the worker's events to the end: the status
// and progress lines, the --progress-json lines, and Ctrl-C turned into `cancel`. `runner` and
// `stage` are the engine's in the program, stand-ins in tests.
[[nodiscard]] Outcome follow_worker(const TestConfig& config, const Options& options,
    const CancelFlag& cancel, Terminal& terminal, TestRunner runner, StageRunner stage);

// The measurement with the engine's run and stage, from Ctrl-C's capture to what it measured in
// the chosen format and why it ended early, if it did; returns the exit status.
[[nodiscard]] int measure(const TestConfig& config, const Options& options);

} // namespace brisklane::cli
