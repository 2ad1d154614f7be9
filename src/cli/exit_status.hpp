#pragma once

namespace brisklane::cli {

// What brisklane-cli tells the shell.
inline constexpr int exit_success = 0;
inline constexpr int exit_run_failed = 1;
inline constexpr int exit_bad_arguments = 2;
// The run's figures were printed, but the history file could not be read or written.
inline constexpr int exit_history_failed = 3;
// The run was kept, but an incident's alert could not be delivered.
inline constexpr int exit_alert_failed = 4;
// The run was kept, but could not be sent to the server of --report-to: it waits for the next run,
// or the server refused it for good.
inline constexpr int exit_report_failed = 5;
// The shell's convention for a program ended by SIGINT.
inline constexpr int exit_interrupted = 130;

} // namespace brisklane::cli
