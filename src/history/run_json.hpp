#pragma once

#include "base/result.hpp"
#include "history/run_row.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace brisklane::history {

// A stored run as one JSON object on one line (JSON Lines), its field names carrying their units:
// the export of the command line and of the server, and what a probe reports to a server.
[[nodiscard]] std::string run_json_line(const RunRow& row);
// The CSV header of the export and one run in its columns (RFC 4180 quoting).
[[nodiscard]] std::string history_csv_header();
[[nodiscard]] std::string run_csv_line(const RunRow& row);

// A line of a JSON Lines export back as a run.
[[nodiscard]] Result<RunRow> run_from_json_line(const std::string& line);
// An object of the export's fields as a run; a field it lacks is none (or zero).
[[nodiscard]] Result<RunRow> run_from_json(const nlohmann::json& object);
// Whether `name` is a field of the export.
[[nodiscard]] bool is_run_field(const std::string& name);

// "2026-05-04T07:30:00.250Z" for a time in milliseconds since 1970 (UTC).
[[nodiscard]] std::string rfc3339_ms(std::int64_t unix_ms);
// A UTC date ("2026-05-04") or time ("2026-05-04T07:30:00Z", with or without a fraction of a
// second) in milliseconds since 1970; none for any other text.
[[nodiscard]] std::optional<std::int64_t> utc_time(const std::string& text);

// A URL fit to be stored: no user name or password, no query string, no fragment.
[[nodiscard]] std::string stored_url(const std::string& url);

} // namespace brisklane::history
