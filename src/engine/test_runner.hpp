#pragma once

#include "app/run_model.hpp"
#include "engine/result.hpp"

namespace brisklane::engine {

// One whole measurement on the calling (worker) thread: client, latency, download, upload.
// Sends the stage texts and progress reports itself; returns all six results or one failure text
// ("Cancelled" when the flag stopped it).
[[nodiscard]] Result<TestResults> run_test(
    TestConfig config, const EventSender& sender, const CancelFlag& cancel);

} // namespace brisklane::engine
