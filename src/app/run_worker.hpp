#pragma once

#include "app/run_model.hpp"
#include "engine/result.hpp"

#include <functional>

namespace brisklane {

// What the worker runs: the measurement itself in the program, a stand-in in tests.
// A front end may wrap the measurement to keep more of it than the events carry.
using TestRunner = std::function<Result<TestResults>(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel)>;

// The body of a worker thread: runs the measurement, then sends the closing events ("Done" after
// the results, "Cancelled", or the failure), and `Finished` last.
void run_worker(EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner);

} // namespace brisklane
