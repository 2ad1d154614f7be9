#pragma once

#include "base/measurements.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace brisklane::engine {

// The parameters of the working-conditions test, under the short names its method gives them.
// Intervals are averaged over this many (MAD), so a figure settles after four seconds at the least.
inline constexpr std::size_t mad_intervals = 4;
// Saturated, or settled, when the moving averages spread by less than this share of the current one
// (SDT).
inline constexpr double sdt_fraction = 0.05;
// The share of each kind of probe kept, lowest first, before it is averaged (TMP): the slowest
// few stand for losses and retransmissions, not for the queue a user waits in.
inline constexpr std::size_t tmp_percent = 95;
// Load connections to start with (INP), to add each interval (INC) and at most (MNP).
inline constexpr int inp_connections = 1;
inline constexpr int inc_connections = 1;
inline constexpr int mnp_connections = 16;
// The length of one interval (ID).
inline constexpr std::chrono::seconds id_interval { 1 };

// The mean of the last MAD values of `per_interval` (all of them when fewer ran); 0.0 for none.
[[nodiscard]] double moving_average(std::span<const double> per_interval);

// Whether the last MAD of `moving_averages` have a standard deviation below SDT of the last one.
// Fewer than MAD, or a last value that is not positive, is never stable.
[[nodiscard]] bool is_stable(std::span<const double> moving_averages);

// The mean of the lowest TMP percent of `samples` (TM); none for no samples. At least TMP percent
// are kept, so fewer than twenty samples are averaged whole.
[[nodiscard]] std::optional<double> trimmed_mean(std::span<const double> samples);

// Round trips per minute from fresh-connection probes, in milliseconds each: the TCP handshake, the
// TLS handshake per round trip, and a small GET's whole answer; without TLS, the first and last.
// None when a kind has no samples or the averaged time is not positive.
[[nodiscard]] std::optional<double> foreign_rpm(
    std::span<const double> tcp_f_ms, std::span<const double> tls_f_ms, std::span<const double> http_f_ms);
[[nodiscard]] std::optional<double> foreign_rpm(
    std::span<const double> tcp_f_ms, std::span<const double> http_f_ms);

// Round trips per minute from the round trips measured on the loaded connections themselves.
[[nodiscard]] std::optional<double> loaded_rpm(std::span<const double> http_l_ms);

// The responsiveness figure: the mean of the two; none unless both are known.
[[nodiscard]] std::optional<double> rpm(std::optional<double> foreign, std::optional<double> loaded);

// The round trip, in milliseconds, that a figure in round trips per minute stands for.
[[nodiscard]] std::optional<double> working_latency_ms(double round_trips_per_minute);

// Low before MAD intervals ran, then High when stable and Medium when not.
[[nodiscard]] Confidence confidence(std::size_t intervals_run, bool stable);

} // namespace brisklane::engine
