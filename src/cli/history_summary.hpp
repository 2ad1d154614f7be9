#pragma once

#include "history/summary.hpp"

#include <string>

namespace brisklane::cli {

// `history summary` as a terminal shows it: the runs and the plan, one line per metric (median,
// 10th and 90th percentile, share below the plan, trend), then the hour-of-week tables.
[[nodiscard]] std::string summary_text(const history::Summary& summary, const history::Plan& plan);

} // namespace brisklane::cli
