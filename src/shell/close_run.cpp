#include "shell/close_run.hpp"

#include <variant>

namespace brisklane::shell {

bool stop_run_for_close(MeterApp& app, std::chrono::milliseconds limit)
{
    if (!app.events) return true;
    app.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The events themselves no longer matter: nothing is drawn again.
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        if (std::holds_alternative<ChannelDisconnected>(app.events->recv_for(left))) return true;
    }
}

} // namespace brisklane::shell
