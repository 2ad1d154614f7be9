/*
 * Turns probe times and per-interval figures into rates, a stability verdict and a confidence
 * level, holding no state between calls. Probe times pass through the trimmed mean and then the
 * conversion to a rate, and a missing input travels on as an empty optional, so a caller sees
 * "unknown" and not a zero.
 */
#include "engine/rpm/responsiveness_math.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace brisklane::engine {

namespace {

constexpr double ms_per_minute = 60000.0;

// Needs at least one value: an empty span would divide zero by zero, so callers rule that out
// first.
double mean(std::span<const double> values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::span<const double> last(std::span<const double> values, std::size_t count)
{
    // Asking a span for more elements than it has is undefined, hence the cap.
    return values.last(std::min(count, values.size()));
}

// A minute over a round trip; a round trip that is not positive (or not a number) has no rate.
std::optional<double> per_minute(double round_trip_ms)
{
    if (!(round_trip_ms > 0.0)) return std::nullopt;
    return ms_per_minute / round_trip_ms;
}

} // namespace

double moving_average(std::span<const double> per_interval)
{
    if (per_interval.empty()) return 0.0;
    return mean(last(per_interval, mad_intervals));
}

bool is_stable(std::span<const double> moving_averages)
{
    if (moving_averages.size() < mad_intervals) return false;
    const auto window = last(moving_averages, mad_intervals);
    const double current = window.back();
    // Written as a negation so that NaN is turned away too.
    if (!(current > 0.0)) return false;
    const double average = mean(window);
    double squares = 0.0;
    for (const double value : window)
        squares += (value - average) * (value - average);
    // The window is the whole population in question, not a sample drawn from a larger one.
    const double deviation = std::sqrt(squares / static_cast<double>(window.size()));
    // Averages of 96, 100, 100 and 104 deviate by about 2.83, under 5% of 104 (5.2), so they are
    // stable.
    return deviation < sdt_fraction * current;
}

std::optional<double> trimmed_mean(std::span<const double> samples)
{
    if (samples.empty()) return std::nullopt;
    // Whole numbers, so that a share like 5% of twenty samples is exactly one and not 0.99...
    const std::size_t dropped = samples.size() * (100 - tmp_percent) / 100;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::ranges::sort(sorted);
    // Forty samples lose their two highest; the share dropped is too small to leave none.
    return mean(std::span<const double>(sorted).first(sorted.size() - dropped));
}

std::optional<double> foreign_rpm(
    std::span<const double> tcp_f_ms, std::span<const double> tls_f_ms, std::span<const double> http_f_ms)
{
    const auto tcp = trimmed_mean(tcp_f_ms);
    const auto tls = trimmed_mean(tls_f_ms);
    const auto http = trimmed_mean(http_f_ms);
    if (!tcp || !tls || !http) return std::nullopt;
    // Times are averaged before the division: 20, 20 and 50 ms give 30 ms, so 2000 a minute, where
    // averaging the three rates would give 2400.
    return per_minute((*tcp + *tls + *http) / 3.0);
}

std::optional<double> foreign_rpm(std::span<const double> tcp_f_ms, std::span<const double> http_f_ms)
{
    const auto tcp = trimmed_mean(tcp_f_ms);
    const auto http = trimmed_mean(http_f_ms);
    if (!tcp || !http) return std::nullopt;
    return per_minute((*tcp + *http) / 2.0);
}

std::optional<double> loaded_rpm(std::span<const double> http_l_ms)
{
    const auto http = trimmed_mean(http_l_ms);
    if (!http) return std::nullopt;
    return per_minute(*http);
}

std::optional<double> rpm(std::optional<double> foreign, std::optional<double> loaded)
{
    if (!foreign || !loaded) return std::nullopt;
    // Here the rates are averaged, not the times: 2000 and 1000 give 1500.
    return (*foreign + *loaded) / 2.0;
}

std::optional<double> working_latency_ms(double round_trips_per_minute)
{
    // The conversion is its own inverse: 50 ms gives 1200 a minute, and 1200 gives 50 ms.
    return per_minute(round_trips_per_minute);
}

Confidence confidence(std::size_t intervals_run, bool stable)
{
    if (intervals_run < mad_intervals) return Confidence::Low;
    return stable ? Confidence::High : Confidence::Medium;
}

} // namespace brisklane::engine
