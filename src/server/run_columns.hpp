#pragma once

#include "history/chart_runs.hpp"
#include "history/history_store.hpp"

#include <cstdint>
#include <string>

namespace brisklane::server {

// The runs as the history page reads them: one array per field rather than one object per run, so
// that 100,000 runs are a few megabytes that a browser parses at once, and each probe's name once.
// {"probes":[...],"since":ms,"until":ms,"runs":{"started":[ms,...],"probe":[index,...],
// "source":[...],"status":[...],"download_mbps":[x|null,...],...,"error":[text|null,...]},
// "plan":{"down_mbps":x|null,"up_mbps":x|null}}
[[nodiscard]] std::string runs_columns(const history::ChartRuns& chart, const history::Plan& plan,
    std::int64_t since_unix_ms, std::int64_t until_unix_ms);

} // namespace brisklane::server
