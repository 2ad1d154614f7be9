#pragma once

#include "history/run_row.hpp"

#include <cmath>
#include <cstdint>

namespace brisklane::history {

// The figures of one run that a summary reads; NaN where the run has none. Floats: a million runs
// fit in 32 MB and a figure needs no more than seven digits.
struct Sample {
    std::int64_t started_unix_ms = 0;
    RunStatus status = RunStatus::Done;
    float download_mbps = NAN;
    float upload_mbps = NAN;
    float latency_ms = NAN;
    float loaded_latency_ms = NAN; // the larger of the two directions'
    // The larger direction's working latency from the responsiveness stage, else the loaded latency:
    // both are the delay a busy link adds, and most scheduled runs measure only the latter.
    float working_latency_ms = NAN;
};

} // namespace brisklane::history
