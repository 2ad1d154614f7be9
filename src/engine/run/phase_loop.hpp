#pragma once

#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/run/phase_meter.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>

namespace brisklane::engine {

// One entry of a phase's size schedule: `requests` requests of `size` bytes each.
struct SizeStep {
    std::uint64_t size = 0;
    std::uint64_t requests = 0;
};

// A request slot that finished: the bytes it moved and its measured time (each phase defines
// which part of the request that covers).
struct RequestCompleted {
    std::uint64_t moved = 0;
    Span request_time { 0 };
};

struct RequestFailed {
    std::string text;
};

// What a phase's request routine hands back for one slot. The routine adds the bytes it moves
// to the meter itself; the loop never touches `bytes`.
using RequestOutcome = std::variant<RequestCompleted, RequestFailed>;

// Performs one request of `size` bytes that must not run past `deadline`.
using RequestRoutine = std::function<RequestOutcome(std::uint64_t size, Instant deadline)>;

// A step in which some request took this long is the last one: larger sizes would only overrun
// the budget.
inline constexpr Span slow_request_time = std::chrono::seconds(1);

// Walks the schedule one request at a time until the budget is spent, the schedule ends or a
// slow step ends it, then sends a forced final report. Fails only with "Cancelled" or with a
// request failure that came before the phase had any sample.
[[nodiscard]] Result<> run_phase(
    PhaseMeter& meter, std::span<const SizeStep> schedule, const RequestRoutine& request, bool report_each);

} // namespace brisklane::engine
