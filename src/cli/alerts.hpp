#pragma once

#include "cli/history_options.hpp"
#include "history/incident.hpp"
#include "history/run_row.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklane::cli {

// One edge of an incident, or of a gap in the scheduled runs.
struct AlertNotice {
    std::string event; // "opened", "closed", "gap" or "gap_closed"
    std::string probe;
    std::string reason; // one line
    std::optional<history::BadRun> bad; // the figure beside its threshold, when a run was bad
    std::optional<history::RunRow> run; // the run that made the edge
    history::Plan plan;
};

// The notice as the webhook gets it.
[[nodiscard]] std::string alert_json(const AlertNotice& notice);
// The variables the alert command gets ("NAME=value").
[[nodiscard]] std::vector<std::string> alert_environment(const AlertNotice& notice);

// Sends the notice through the command and the webhook that the options name; the failure of
// each, one line each, or none.
[[nodiscard]] std::vector<std::string> deliver_alert(const AlertNotice& notice, const AlertOptions& options);

} // namespace brisklane::cli
