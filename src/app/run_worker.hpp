#pragma once

#include "app/run_model.hpp"
#include "engine/result.hpp"

namespace brisklane {

// What the worker runs: the measurement itself in the program, a stand-in in tests.
using TestRunner
    = Result<TestResults> (*)(TestConfig config, const EventSender& sender, const CancelFlag& cancel);

// The body of a worker thread: runs the measurement, then sends the closing events ("Done" after
// the results, "Cancelled", or the failure), and `Finished` last.
void run_worker(EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner);

} // namespace brisklane
