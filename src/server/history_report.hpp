#pragma once

#include "history/history_store.hpp"
#include "history/run_row.hpp"
#include "history/summary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisklane::server {

// The first moment of a month ("2026-12") in local time and the first of the next, in
// milliseconds since 1970; none for any other text.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> month_bounds(
    const std::string& month, const history::UtcOffset& offset = history::local_utc_offset());

// The month's report for the ISP, a printable page: the plan, each figure's spread against it
// and the share of runs below it, the evening hours (18 to 23, local time) against the rest, and
// every incident by the alert rule with its start and end. `runs` are the month's, oldest first.
[[nodiscard]] std::string report_html(const std::string& month, const std::vector<history::RunRow>& runs,
    const history::Plan& plan, const history::UtcOffset& offset = history::local_utc_offset());

} // namespace brisklane::server
