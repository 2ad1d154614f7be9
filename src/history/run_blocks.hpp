#pragma once

#include "history/history_store.hpp"
#include "history/sample.hpp"

#include <cstddef>
#include <sqlite3.h>
#include <vector>

namespace brisklane::history {

// The summary's copy of the runs, kept beside them: blocks of runs in the order they were written,
// each one row whose blob packs the figures a summary reads. A summary of a million runs then
// reads a thousand blobs instead of stepping through a million rows, which alone costs SQLite
// more than the whole summary may take.
//
// The blocks tile the runs' ids: a block holds every run whose id lies between its first and last
// id. Triggers on the runs drop the block of any run inserted into, changed or deleted from its
// range, by this program or any other, so a block never holds a figure the rows do not; the runs
// no block holds are read from the rows until the next write packs them.
inline constexpr std::size_t runs_per_block = 1024;

// Packs the runs no block holds: each range a dropped block left, and the newest runs once a
// whole block of them has come. Runs inside the write transaction that changed the runs, so that
// the blocks and the rows are committed together. SQLITE_OK or the code of the failure.
[[nodiscard]] int update_run_blocks(sqlite3* db);

// Appends the samples of the runs the filter takes, in the order they were written: from the
// blocks, and from the rows for the runs no block holds. SQLITE_OK or the code of the failure.
[[nodiscard]] int read_block_samples(sqlite3* db, const RunFilter& filter, std::vector<Sample>& samples);

// The same samples read from the rows alone, as the blocks are made.
[[nodiscard]] int read_row_samples(sqlite3* db, const RunFilter& filter, std::vector<Sample>& samples);

} // namespace brisklane::history
