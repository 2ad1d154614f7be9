#pragma once

#include "app/run_model.hpp"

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

// What a run leaves to report: its settings, when it started, and its results if it completed.
struct RunRecord {
    const TestConfig& config;
    std::chrono::system_clock::time_point started;
    const std::optional<TestResults>& results;
};

// The CSV column names, one line without its line end.
[[nodiscard]] std::string csv_header();

// The run in `format`, ending with a line end. Result fields a run does not have are null in JSON,
// empty in CSV and left out of Prometheus, which also reports a run without results as failed.
[[nodiscard]] std::string format_run(MachineFormat format, const RunRecord& run);

} // namespace brisklane::cli
