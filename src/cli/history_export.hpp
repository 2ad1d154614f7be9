#pragma once

#include "base/result.hpp"
#include "history/run_row.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::cli {

// A stored run as one JSON object on one line (JSON Lines), its field names carrying their units.
[[nodiscard]] std::string run_json_line(const history::RunRow& row);
// The CSV header of the export and one run in its columns (RFC 4180 quoting).
[[nodiscard]] std::string history_csv_header();
[[nodiscard]] std::string run_csv_line(const history::RunRow& row);
// The human table: a header and one line per run.
[[nodiscard]] std::string history_table_header();
[[nodiscard]] std::string run_table_line(const history::RunRow& row);

// A line of a JSON Lines export back as a run.
[[nodiscard]] Result<history::RunRow> run_from_json_line(const std::string& line);

// "2026-05-04T07:30:00.250Z" for a time in milliseconds since 1970 (UTC).
[[nodiscard]] std::string rfc3339_ms(std::int64_t unix_ms);
// A bound of --since and --until: an age ("90m", "12h", "7d", "2w") before `now`, or a UTC date
// ("2026-05-04") or time ("2026-05-04T07:30:00Z"); the time in milliseconds since 1970.
[[nodiscard]] Result<std::int64_t> time_bound(
    const std::string& text, std::chrono::system_clock::time_point now);

} // namespace brisklane::cli
