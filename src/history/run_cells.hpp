#pragma once

#include "history/run_row.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brisklane::history {

// `Cells` is one row of a query's result, read a column at a time by its index (SQLite's statement
// after a step, or a row of PostgreSQL's text result), with is_null, integer, real and text and
// their optional_ forms; a null reads as 0 or an empty text.

// A direction of the working-conditions stage from its five columns, starting at `first`; a stage
// that did not finish left its capacity null.
template<class Cells>
std::optional<WorkingRow> read_working(const Cells& cells, int first)
{
    if (cells.is_null(first)) return std::nullopt;
    return WorkingRow { cells.real(first), cells.integer(first + 1), cells.optional_real(first + 2),
        cells.optional_real(first + 3), cells.text(first + 4) };
}

// A run from a row that holds its columns in the order both stores' run column lists name them,
// then the probe's name and the target's two URLs. The file and the database read a run here alike,
// so that the two lists keep one order and a figure cannot be read from one store and not the other.
template<class Cells>
RunRow read_run(const Cells& cells)
{
    RunRow row;
    row.run_id = cells.integer(0);
    row.started_unix_ms = cells.integer(1);
    row.ended_unix_ms = cells.integer(2);
    row.interface_name = cells.text(3);
    row.ip_version = static_cast<int>(cells.integer(4));
    row.program_version = cells.text(5);
    row.status = status_from_name(cells.text(6)).value_or(RunStatus::Failed);
    row.download_bytes = cells.optional_integer(7);
    row.upload_bytes = cells.optional_integer(8);
    const std::array figures { &row.latency_ms, &row.jitter_ms, &row.download_mbps, &row.upload_mbps,
        &row.download_loaded_latency_ms, &row.download_loaded_jitter_ms, &row.upload_loaded_latency_ms,
        &row.upload_loaded_jitter_ms };
    constexpr int first_figure = 9;
    for (std::size_t i = 0; i < figures.size(); ++i)
        *figures[i] = cells.optional_real(first_figure + static_cast<int>(i));
    row.error = cells.optional_text(17);
    row.download_working = read_working(cells, 18);
    row.upload_working = read_working(cells, 23);
    row.source = cells.text(28) == "page" ? RunSource::Page : RunSource::Probe;
    row.client_address = cells.optional_text(29);
    row.probe = cells.text(30);
    row.download_url = cells.text(31);
    row.upload_url = cells.text(32);
    return row;
}

} // namespace brisklane::history
