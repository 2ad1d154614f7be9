#pragma once

#include "base/cancel_flag.hpp"
#include "base/events.hpp"
#include "base/result.hpp"
#include "base/test_config.hpp"

#include <functional>

namespace brisklane {

// What the worker runs: the measurement itself in the program, a stand-in in tests.
// A front end may wrap the measurement to keep more of it than the events carry.
using TestRunner = std::function<Result<TestResults>(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel)>;

// The working-conditions stage that follows a completed run when the config asks for it: the
// engine's stage in the program, a stand-in in tests. It sends its own status texts and
// `WorkingProgress` and `WorkingResult` events, and returns its failure text, if any.
using StageRunner
    = std::function<Result<>(const TestConfig& config, const EventSender& sender, const CancelFlag& cancel)>;

// The body of a worker thread: runs the measurement, then sends the closing events ("Done" after
// the results, "Cancelled", or the failure), and `Finished` last.
void run_worker(EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner);

// The same, with the working-conditions stage after a completed run when the config asks for it.
// The run's results are sent before the stage starts, so that a stage that fails or is stopped
// leaves them in place; the stage's outcome is then the run's.
void run_worker_with_stage(
    EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner, StageRunner stage);

// The working-conditions stage alone, for a front end that measures it without the run: no
// results, the stage's own events, then the same closing events as after a run.
void run_stage_worker(EventSender sender, TestConfig config, CancelFlag cancel, StageRunner stage);

} // namespace brisklane
