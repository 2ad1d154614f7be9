#pragma once

#include "cli/history_options.hpp"
#include "history/history_store.hpp"

namespace brisklane::cli {

// Queues the run (kept in `store` already) for the server of --report-to and sends what waits,
// oldest first: a run the server has (201 or 200) leaves the queue; one it refuses for good (a
// 4xx other than 401 and 429) leaves it too, said once; when the server cannot take runs now
// (down, 429, 503, or the token is refused) the rest wait for the next run. The exit status:
// `status`, or exit_report_failed for a done run some of whose queue is still unsent or refused.
[[nodiscard]] int send_runs(
    history::HistoryStore& store, std::int64_t run_id, const ReportOptions& options, int status);

} // namespace brisklane::cli
