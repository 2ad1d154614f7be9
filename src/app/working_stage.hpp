#pragma once

#include "base/cancel_flag.hpp"
#include "base/events.hpp"
#include "base/result.hpp"
#include "base/test_config.hpp"
#include "engine/rpm/responsiveness_stage.hpp"

#include <cstdint>
#include <string>

namespace brisklane {

// The status text while one direction of the working-conditions stage runs:
// "Measuring responsiveness (download)...".
[[nodiscard]] std::string working_status_text(Phase phase);

// One direction's figures as the window's events carry them.
[[nodiscard]] WorkingSnapshot working_snapshot(
    Phase phase, const engine::DirectionFigures& figures, std::uint64_t interval_limit);

// The window's working-conditions stage: the engine's stage on the run's URLs and route, with
// the default time limit. As each direction begins it sends its status text and a snapshot with
// no interval yet, after each interval a `WorkingProgress`, and once the stage has ended a
// `WorkingResult` for each direction that finished, also when a later one failed or was stopped.
[[nodiscard]] Result<> run_working_stage(
    const TestConfig& config, const EventSender& sender, const CancelFlag& cancel);

// The same stage with a time limit of `direction_secs` (at least 1) for each direction, for a
// front end that lets the user choose it.
[[nodiscard]] Result<> run_working_stage_within(const TestConfig& config, std::uint64_t direction_secs,
    const EventSender& sender, const CancelFlag& cancel);

} // namespace brisklane
