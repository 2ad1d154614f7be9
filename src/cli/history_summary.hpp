#pragma once

#include "history/summary.hpp"

#include <string>

namespace brisklane::cli {

// `history summary` as a terminal shows it: the runs and the plan, one line per metric (median,
// 10th and 90th percentile, share below the plan, trend), then the hour-of-week tables.
[[nodiscard]] std::string summary_text(const history::Summary& summary, const history::Plan& plan);

// The same figures as one JSON object on one line, the unit in each metric's name: the runs, the
// plan, per metric the median, percentiles, share below the plan and trend, and the hour-of-week
// tables (Monday first, local time). A figure there is none of is null.
[[nodiscard]] std::string summary_json(const history::Summary& summary, const history::Plan& plan);

} // namespace brisklane::cli
