#pragma once

#include "base/route.hpp"
#include "base/time_span.hpp"

#include <string>

namespace brisklane {

// The parameters of one run, moved to the worker, which owns them for the whole run.
struct TestConfig {
    std::string download_url; // trimmed, never empty
    std::string upload_url; // trimmed, never empty
    Span phase_duration; // whole seconds, at least 1
    // Latency probes on a second connection while each transfer phase runs; off gives the plain
    // run, whose six results are measured the same either way.
    bool loaded_latency = true;
    NetworkRoute route {};
    // The working-conditions stage (capacity over several connections and responsiveness) after a
    // run that measured its six results; the six are the same either way.
    bool responsiveness = false;
};

} // namespace brisklane
