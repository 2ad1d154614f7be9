#pragma once

#include "history/history_store.hpp"
#include "history/sample.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::history {

enum class Metric : std::size_t {
    Download,
    Upload,
    Latency,
    LoadedLatency,
    WorkingLatency,
};
inline constexpr std::size_t metric_count = 5;

struct MetricSummary {
    std::size_t count = 0; // runs with this figure
    double median = 0.0;
    double p10 = 0.0;
    double p90 = 0.0;
    std::optional<double> below_plan_share; // 0 to 1, for the rates when a plan is set
    // The trend: the median of each equal stretch of the period, oldest first, none where no run
    // fell; and the same as a line of block characters for a terminal.
    std::vector<std::optional<double>> trend;
    std::string sparkline;
};

// 7 days (Monday first) by 24 hours, local time; none where no run fell.
using HourOfWeek = std::array<std::array<std::optional<double>, 24>, 7>;

struct Summary {
    std::size_t runs = 0;
    std::size_t done = 0;
    std::size_t failed = 0; // failed or stopped
    std::size_t skipped = 0;
    std::int64_t first_unix_ms = 0;
    std::int64_t last_unix_ms = 0;
    std::array<MetricSummary, metric_count> metrics {};
    HourOfWeek download_by_hour {};
    HourOfWeek upload_by_hour {};
    HourOfWeek working_latency_by_hour {};
};

// The local time's offset from UTC in seconds at a moment; tests pass a fixed one.
using UtcOffset = std::function<std::int64_t(std::int64_t unix_secs)>;
[[nodiscard]] UtcOffset local_utc_offset();

// Medians, 10th and 90th percentiles (linear between ranks), the share below the plan, the
// trend and the hour-of-week tables of the samples, in whatever order they come.
[[nodiscard]] Summary summarise(const std::vector<Sample>& samples, const Plan& plan, const UtcOffset& offset,
    std::size_t sparkline_width = 32);

// The `share` quantile (0 to 1) of the values, linear between neighbouring ranks; reorders them.
[[nodiscard]] double quantile(std::vector<float>& values, double share);

// The samples of the runs the filter takes, in the order they were written: from the summary's
// blocks of packed runs, and from the rows for the newest runs.
[[nodiscard]] StoreResult<std::vector<Sample>> read_samples(HistoryStore& store, const RunFilter& filter);
// The same samples from the rows alone: what the blocks must always agree with.
[[nodiscard]] StoreResult<std::vector<Sample>> read_samples_from_rows(
    HistoryStore& store, const RunFilter& filter);

} // namespace brisklane::history
