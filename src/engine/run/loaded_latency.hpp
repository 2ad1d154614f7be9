#pragma once

#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"
#include "engine/run/latency_probe.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::engine {

// Latency while a transfer phase keeps the path busy: the idle probe's tiny GET, sent on a
// second connection to the download endpoint while the phase's own transfer runs. Nothing here
// waits or runs a thread: the probe goes out and progresses whenever the phase drives its
// transfer, and is looked at between those rounds of socket work. A probe that fails, or that
// the phase end cuts, is dropped without a word; it never fails the run.
class LoadedLatencyProbe {
public:
    // Probes start no more often than this, one at a time, and none this soon after the phase
    // began: the bottleneck's queue takes a moment to fill, and earlier probes would see the
    // idle path.
    static constexpr Span probe_interval = std::chrono::milliseconds(400);
    // Fewer samples than this say nothing about a median or a jitter.
    static constexpr std::size_t min_samples = 3;

    // Hooks itself into `client` for the phase that started at `started` and ends at `deadline`.
    LoadedLatencyProbe(
        HttpClient& client, std::string download_url, bool size_in_url, Instant started, Instant deadline);
    LoadedLatencyProbe(const LoadedLatencyProbe&) = delete;
    LoadedLatencyProbe& operator=(const LoadedLatencyProbe&) = delete;
    // Unhooks and drops a probe still in flight.
    ~LoadedLatencyProbe();

    // The median and jitter of the samples taken, or none with fewer than three.
    [[nodiscard]] std::optional<LatencyMeasurement> result() const;

private:
    // One look at the probe: records an answer that came, starts the next probe when it is due.
    void tick(Instant now);
    void look_at_probe(Instant now);

    HttpClient& m_client;
    std::string m_download_url;
    bool m_size_in_url;
    Instant m_deadline;
    Instant m_next_start;
    std::optional<Response> m_probe;
    bool m_probe_sampled = false;
    std::vector<double> m_samples_secs;
};

} // namespace brisklane::engine
