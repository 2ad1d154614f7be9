#include "base/time_span.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brisklane {

namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// A 53-bit mantissa times 1e9 needs 83 bits; the exact product is what gets rounded. Two 64-bit
// halves hold it, so no compiler's own 128-bit type is needed.
struct Wide {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

constexpr std::uint64_t low_half_mask = 0xFFFF'FFFF;

Wide multiply(std::uint64_t value, std::uint32_t factor)
{
    const std::uint64_t low_product = (value & low_half_mask) * factor;
    const std::uint64_t high_product = (value >> 32) * factor;
    Wide product;
    product.low = low_product + (high_product << 32);
    product.high = (high_product >> 32) + (product.low < low_product ? 1 : 0);
    return product;
}

bool less(const Wide& a, const Wide& b)
{
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// Rounds numerator / 2^shift to the nearest integer, ties to even. The quotient must fit 64 bits.
std::uint64_t shift_right_half_even(const Wide& numerator, int shift)
{
    assert(shift > 0);
    if (shift >= 128) return 0; // numerator < 2^127, so even rounding up cannot reach 1
    Wide remainder = numerator;
    Wide half;
    std::uint64_t quotient = 0;
    if (shift >= 64) {
        const int high_shift = shift - 64;
        quotient = high_shift == 0 ? numerator.high : numerator.high >> high_shift;
        remainder.high = high_shift == 0 ? 0 : numerator.high & ((std::uint64_t { 1 } << high_shift) - 1);
        if (high_shift == 0)
            half.low = std::uint64_t { 1 } << 63;
        else
            half.high = std::uint64_t { 1 } << (high_shift - 1);
    } else {
        quotient = (numerator.low >> shift) | (numerator.high << (64 - shift));
        remainder.high = 0;
        remainder.low = numerator.low & ((std::uint64_t { 1 } << shift) - 1);
        half.low = std::uint64_t { 1 } << (shift - 1);
    }
    if (less(half, remainder) || (!less(remainder, half) && (quotient & 1) != 0)) return quotient + 1;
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
    const Wide scaled = multiply(mantissa, nanos_per_second);
    // Below the limit the exponent is at most 34, so the shift is at least 19 and the quotient
    // stays below 2^64.
    const int shift = 53 - exponent;
    const std::uint64_t nanos = shift_right_half_even(scaled, shift);
    if (nanos > static_cast<std::uint64_t>(std::numeric_limits<Span::rep>::max())) return max_span;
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
