#pragma once

#include <span>

namespace brisklane::engine {

// The interpolated percentile at fraction `p` (0 to 1) of the samples sorted by the IEEE total
// order, so that not-a-number and signed zeros have a fixed place; 0.0 for no samples.
[[nodiscard]] double percentile(std::span<const double> samples, double p);

// The mean absolute difference of consecutive samples, in the order taken; needs two or more.
[[nodiscard]] double mean_successive_difference(std::span<const double> samples);

} // namespace brisklane::engine
