#pragma once

#include "base/result.hpp"
#include "history/run_json.hpp"
#include "history/run_row.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::cli {

// The export's formats and times are the history's own, shared with the server.
using history::history_csv_header;
using history::rfc3339_ms;
using history::run_csv_line;
using history::run_from_json_line;
using history::run_json_line;

// The human table: a header and one line per run.
[[nodiscard]] std::string history_table_header();
[[nodiscard]] std::string run_table_line(const history::RunRow& row);

// A bound of --since and --until: an age ("90m", "12h", "7d", "2w") before `now`, or a UTC date
// ("2026-05-04") or time ("2026-05-04T07:30:00Z"); the time in milliseconds since 1970.
[[nodiscard]] Result<std::int64_t> time_bound(
    const std::string& text, std::chrono::system_clock::time_point now);

} // namespace brisklane::cli
