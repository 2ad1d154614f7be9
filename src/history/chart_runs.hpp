#pragma once

#include "history/history_store.hpp"
#include "history/run_row.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::history {

// The figures of a run that a chart draws, in this order, as the export names them.
inline constexpr std::array<const char*, 10> chart_figure_names { "download_mbps", "upload_mbps",
    "latency_ms", "jitter_ms", "download_loaded_latency_ms", "upload_loaded_latency_ms",
    "download_working_latency_ms", "upload_working_latency_ms", "download_rpm", "upload_rpm" };

// One run as a chart reads it: its figures as stored, NaN where it has none, and no text but its
// failure. A hundred thousand of them are read in a few tens of milliseconds, where whole runs,
// with their names and URLs, take ten times as long.
struct ChartRun {
    std::int64_t started_unix_ms = 0;
    std::int64_t probe_id = 0;
    RunSource source = RunSource::Probe;
    RunStatus status = RunStatus::Done;
    std::array<double, chart_figure_names.size()> figures {};
    std::optional<std::string> error;
};

struct ChartRuns {
    std::vector<std::pair<std::int64_t, std::string>> probes; // every probe's id and name
    std::vector<ChartRun> runs; // in the order they started
};

// The runs the filter takes (its target is not read), for a chart.
[[nodiscard]] StoreResult<ChartRuns> read_chart_runs(HistoryStore& store, const RunFilter& filter);

} // namespace brisklane::history
