#include "engine/time_span.hpp"

#include <cmath>
#include <limits>

namespace brisklane {

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

// A 53-bit mantissa times 1e9 needs 83 bits; the exact product is what gets rounded.
__extension__ typedef unsigned __int128 u128;

// Rounds numerator / 2^shift to the nearest integer, ties to even.
u128 shift_right_half_even(u128 numerator, int shift)
{
    if (shift >= 127) return 0;
    const u128 one = 1;
    const u128 quotient = numerator >> shift;
    const u128 remainder = numerator & ((one << shift) - 1);
    const u128 half = one << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) return quotient + 1;
    return quotient;
}

} // namespace

Span seconds_to_span(double secs)
{
    if (std::isnan(secs) || secs <= 0.0) return Span::zero();
    // Anything at or past this many seconds is beyond the span's range.
    constexpr double limit_secs = 9.2e9;
    if (secs >= limit_secs) return max_span;

    int exponent = 0;
    const double fraction = std::frexp(secs, &exponent); // secs = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53)); // exact, 53 bits
    // secs = mantissa * 2^(exponent - 53); nanoseconds = mantissa * 1e9 * 2^(exponent - 53).
    const u128 scaled = static_cast<u128>(mantissa) * nanos_per_second;
    const int shift = 53 - exponent;
    u128 nanos = 0;
    if (shift <= 0)
        nanos = scaled << -shift;
    else
        nanos = shift_right_half_even(scaled, shift);
    if (nanos > static_cast<u128>(std::numeric_limits<Span::rep>::max())) return max_span;
    return Span(static_cast<Span::rep>(nanos));
}

double span_seconds(Span span)
{
    const auto count = span.count();
    const auto whole = count / nanos_per_second;
    const auto nanos = count % nanos_per_second;
    return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

double span_ms(Span span)
{
    return span_seconds(span) * 1000.0;
}

} // namespace brisklane
