#include "ui/format.hpp"

#include <cmath>
#include <cstdio>

namespace brisklane::ui {

namespace {

// glibc's printf rounds the exact binary value to nearest, ties to even, which is the rule.
std::string fixed(double value, int decimals, const char* unit)
{
    char text[400];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
    return text;
}

} // namespace

std::string format_latency(double latency_ms)
{
    return fixed(latency_ms, 0, " ms");
}

std::string format_rate(double mbps)
{
    return fixed(mbps, 2, " Mbps");
}

std::string format_jitter(double jitter_ms)
{
    return fixed(jitter_ms, 1, "");
}

std::string format_bytes(std::uint64_t bytes)
{
    const double mb = std::ldexp(static_cast<double>(bytes), -20);
    if (mb >= 1024.0) return fixed(std::ldexp(mb, -10), 2, " GB");
    return fixed(mb, 1, " MB");
}

std::string format_seconds(float secs)
{
    return fixed(static_cast<double>(secs), 1, "");
}

} // namespace brisklane::ui
