#pragma once

#include "base/phase.hpp"
#include "base/time_span.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brisklane {

struct ProgressSnapshot {
    Span elapsed; // never more than `duration`
    Span duration;
    double mbps = 0.0;
    std::uint64_t bytes = 0;
    Phase phase = Phase::Download;
};

struct TestResults {
    double latency_ms = 0.0;
    double jitter_ms = 0.0;
    double download_mbps = 0.0;
    double upload_mbps = 0.0;
    std::uint64_t download_bytes = 0;
    std::uint64_t upload_bytes = 0;
    // Latency and jitter while each phase kept the path busy; none when a phase gave fewer than
    // three probe answers (or the probes were off).
    std::optional<double> download_loaded_latency_ms {};
    std::optional<double> download_loaded_jitter_ms {};
    std::optional<double> upload_loaded_latency_ms {};
    std::optional<double> upload_loaded_jitter_ms {};
};

// How far a working-conditions figure can be trusted.
enum class Confidence {
    Low, // fewer than MAD intervals ran, so no moving average is whole yet
    Medium, // MAD intervals ran, but the figure was still moving
    High, // the figure was stable
};

// One direction of the working-conditions stage: where it stands after an interval, or what it
// measured once it has finished.
struct WorkingSnapshot {
    Phase phase = Phase::Download;
    std::size_t intervals = 0; // one second each
    std::size_t interval_limit = 0; // the direction's time limit
    double capacity_mbps = 0.0;
    int connections = 0;
    std::optional<double> rpm; // none until probes of both kinds have answered
    Confidence confidence = Confidence::Low;
    std::optional<double> working_latency_ms;
    double interval_mbps = 0.0; // what the last interval alone moved, before averaging
};

// The directions of the stage that finished.
struct WorkingResults {
    std::optional<WorkingSnapshot> download;
    std::optional<WorkingSnapshot> upload;
};

} // namespace brisklane
