#pragma once

#include "base/measurements.hpp"
#include "base/test_config.hpp"
#include "engine/run/test_runner.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace brisklane::cli {

// The machine-readable forms of a run. The window's own formats stay in the front end.
enum class MachineFormat {
    Json,
    Csv,
    Prometheus,
};

// What a run leaves to report: its settings, when it started, the figures of the stages that
// finished, and the failure text that ended it ("Cancelled" for Ctrl-C), if any.
struct RunRecord {
    const TestConfig& config;
    std::chrono::system_clock::time_point started;
    const engine::MeasuredStages& measured;
    std::optional<std::string> error;
    // The working-conditions figures when that stage was asked for; none leaves its fields out.
    const WorkingResults* responsiveness = nullptr;
    // False for the stage alone, which has no transfer phases and so no phase duration to report.
    bool run_asked = true;
};

// A figure as every machine-readable form writes it: to three decimals of its own unit (a
// microsecond, a kilobit per second), as the double nearest that decimal, whose shortest text it
// is. More digits than that mean nothing, and binary rounding would show in them
// (0.16699999999999998).
[[nodiscard]] double written_figure(double value);

// The failure text as Prometheus' `error` label holds it: without the value of a "cb=" query
// parameter, which is random for every request, so that one failure stays one series.
[[nodiscard]] std::string stable_error_label(std::string_view text);

// The CSV column names, one line without its line end; with the working-conditions columns
// before the failure text when that stage is asked for.
[[nodiscard]] std::string csv_header(bool responsiveness = false);

// The run in `format`, ending with a line end. Figures a run does not have (a stage that did not
// finish, a loaded latency without enough probes) are null in JSON, empty in CSV and left out of
// Prometheus. The failure text is the last field of JSON and CSV (null or empty for a completed
// run); Prometheus reports a run that did not complete as failed, with the text as a label.
[[nodiscard]] std::string format_run(MachineFormat format, const RunRecord& run);

} // namespace brisklane::cli
