#pragma once

#include "app/meter_app.hpp"

#include <chrono>

namespace brisklane::shell {

// How long a closing window waits for its run's worker. The worker looks at the flag at least
// every 100 ms, so this is reached only when it is stuck somewhere Stop cannot reach.
inline constexpr std::chrono::milliseconds close_wait_limit { 500 };

// Stops the run that `app` has going, if any, and waits at most `limit` for its worker to let go
// of the channel, which it does only after its last network call. Returns true when no worker is
// left (none was running, or it ended in time). The worker thread is detached, so the channel is
// the only thing that tells when it is done.
[[nodiscard]] bool stop_run_for_close(MeterApp& app, std::chrono::milliseconds limit);

} // namespace brisklane::shell
