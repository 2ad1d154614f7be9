#pragma once

#include "base/cancel_flag.hpp"
#include "base/measurements.hpp"
#include "base/result.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/rpm/responsiveness_math.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::engine {

// Each load request asks for this much, the largest the run's own phases ask for, which a public
// endpoint is known to serve and accept; a connection that finishes one sends the next at once.
inline constexpr std::uint64_t download_request_bytes = 250'000'000;
inline constexpr std::uint64_t upload_request_bytes = 50'000'000;
// The limit of one direction when none is given.
inline constexpr std::uint64_t default_responsiveness_secs = 12;
// The most probes a second (MPS), and the share of the measured capacity they may take (PTC).
inline constexpr double max_probes_per_second = 100.0;
inline constexpr double probe_capacity_share = 0.05;

struct ResponsivenessSettings {
    std::string download_url;
    std::string upload_url;
    std::uint64_t direction_secs = default_responsiveness_secs; // whole intervals, at least 1
    NetworkRoute route {};
    std::uint64_t download_bytes = download_request_bytes;
    std::uint64_t upload_bytes = upload_request_bytes;
};

// What one direction measured.
struct DirectionFigures {
    double capacity_mbps = 0.0; // the moving average of the aggregate goodput
    int connections = 0; // load connections open at the end
    int replaced_connections = 0; // load connections that failed and were replaced
    std::optional<double> rpm;
    Confidence confidence = Confidence::Low; // of the RPM
    bool saturated = false;
    std::optional<double> working_latency_ms;
    // The two halves of the RPM as round trips in ms: fresh connections' (the TCP handshake, the
    // TLS one per round trip, a small GET) and the load connections' own.
    std::optional<double> foreign_round_trip_ms;
    std::optional<double> loaded_round_trip_ms;
    std::size_t intervals = 0;
    std::size_t foreign_probes = 0; // fresh-connection probes answered
    std::vector<int> connections_per_interval; // the ramp: connections open through each interval
    std::vector<double> goodput_per_interval_mbps; // what each interval moved, before averaging
};

struct ResponsivenessFigures {
    std::optional<DirectionFigures> download;
    std::optional<DirectionFigures> upload;
};

// Called after every interval with the figures so far.
using ResponsivenessProgress = std::function<void(Phase, const DirectionFigures&)>;
// Called as each direction begins, before its first connection opens.
using DirectionStarted = std::function<void(Phase)>;

// The working-conditions test: the download direction, then the upload one, each until its
// capacity and its responsiveness are stable or its time is up. Finished directions are in
// `figures` even when the stage fails later or is cancelled ("Cancelled"). A direction fails only
// when no load connection can be kept ("Responsiveness failed: ...").
[[nodiscard]] Result<> run_responsiveness_stage(const ResponsivenessSettings& settings,
    const CancelFlag& cancel, ResponsivenessFigures& figures, const ResponsivenessProgress& progress = {},
    const DirectionStarted& started = {});

// "High", "Medium" or "Low".
[[nodiscard]] std::string_view confidence_name(Confidence confidence);

} // namespace brisklane::engine
