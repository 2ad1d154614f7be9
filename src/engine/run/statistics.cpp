#include "engine/run/statistics.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

namespace brisklane::engine {

namespace {

// A key whose integer order is the IEEE 754 total order of the doubles: negative values have
// their magnitude bits flipped so that larger magnitudes sort first.
std::int64_t total_order_key(double value)
{
    const auto bits = std::bit_cast<std::int64_t>(value);
    const auto flip = static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits ^ flip;
}

} // namespace

double percentile(std::span<const double> samples, double p)
{
    if (samples.empty()) return 0.0;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::ranges::sort(sorted, {}, total_order_key);
    const double float_index = p * static_cast<double>(sorted.size() - 1);
    const double lo = std::floor(float_index);
    const auto lo_index = static_cast<std::size_t>(lo);
    const auto hi_index = static_cast<std::size_t>(std::ceil(float_index));
    return sorted[lo_index] + (float_index - lo) * (sorted[hi_index] - sorted[lo_index]);
}

double mean_successive_difference(std::span<const double> samples)
{
    assert(samples.size() >= 2);
    double sum = -0.0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        sum += std::fabs(samples[i] - samples[i - 1]);
    return sum / static_cast<double>(samples.size() - 1);
}

} // namespace brisklane::engine
