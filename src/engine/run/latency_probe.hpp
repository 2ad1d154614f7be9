#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace brisklane::engine {

inline constexpr int latency_warm_up_probes = 1;
inline constexpr int latency_measured_probes = 20;
// Spreads the probes out a little so that one burst of queueing does not colour every sample.
inline constexpr std::chrono::milliseconds latency_probe_pause { 50 };

struct LatencyMeasurement {
    Span latency { 0 }; // median of the samples
    Span jitter { 0 }; // mean difference of consecutive samples
};

// The probe's GET of no body (the size 0 form of `url`) or of the first byte only.
[[nodiscard]] Request latency_probe_request(std::string url, bool size_in_url);

// The median of the samples (seconds, in the order taken) and the mean difference of consecutive
// ones; needs at least two samples.
[[nodiscard]] LatencyMeasurement summarize_latency(std::span<const double> samples_secs);

// One tiny GET against the download endpoint: the time to the response head less the processing
// time the server reports (never below zero). Back-off waits are not part of it.
[[nodiscard]] Result<Span> probe_latency_once(
    HttpClient& client, std::string_view download_url, bool size_in_url, const CancelFlag& cancel);

// A warm-up probe, whose sample is thrown away because it pays for the connection set-up, then
// twenty measured probes 50 ms apart. Either all twenty samples are taken or it fails.
[[nodiscard]] Result<LatencyMeasurement> measure_latency(
    HttpClient& client, std::string_view download_url, bool size_in_url, const CancelFlag& cancel);

} // namespace brisklane::engine
