#pragma once

#include "cli/history_options.hpp"
#include "cli/run_report.hpp"
#include "history/run_json.hpp"
#include "history/run_row.hpp"

#include <chrono>
#include <functional>

namespace brisklane::cli {

// The run as the history keeps it: the URLs without their query strings or credentials.
[[nodiscard]] history::RunRow row_of(
    const RunRecord& record, std::chrono::system_clock::time_point ended, const std::string& probe);

// A URL fit to be stored: the history's rule, shared with the server.
using history::stored_url;

// Writes the run to the history file when --record or --report-to asks for it (and sends it with
// the runs that wait, for --report-to), after its figures were printed,
// and follows the incident when an alert is asked for. A store that fails says so in one "Error: "
// line; a completed run then exits with exit_history_failed, a failed one keeps its own status.
// `confirm_run` measures once more, for --confirm; its exit status becomes this run's.
[[nodiscard]] int record_if_asked(const RunRecord& record, const HistoryOptions& options, int status,
    const std::function<int()>& confirm_run);

} // namespace brisklane::cli
