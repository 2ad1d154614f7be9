#pragma once

#include <chrono>
#include <cstdint>

namespace brisklane {

// Time spans keep nanosecond resolution; a signed 64-bit count covers about 292 years, far more
// than any run, and conversions below saturate instead of overflowing.
using Span = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr Span max_span = Span::max();

// Seconds held in a double become a span rounded to the nearest nanosecond, an exact half going
// to the even count. The rounding is done on the exact binary value, not on `secs * 1e9`, which
// would round twice. Negative and not-a-number inputs give zero; values past the range saturate.
[[nodiscard]] Span seconds_to_span(double secs);

// Whole seconds plus nanoseconds / 1e9, the form every measurement and display uses.
[[nodiscard]] double span_seconds(Span span);

// Milliseconds for display: (whole seconds + nanoseconds / 1e9) * 1000.
[[nodiscard]] double span_ms(Span span);

} // namespace brisklane
