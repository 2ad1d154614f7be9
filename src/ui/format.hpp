#pragma once

#include <cstdint>
#include <string>

namespace brisklane::ui {

// Every number the screen shows. Values are written in plain decimal with a fixed count of
// decimals, rounded on the exact binary value, an exact half going to the even digit.

// "12 ms": milliseconds with no decimals.
[[nodiscard]] std::string format_latency(double latency_ms);

// "94.37 Mbps": megabits per second with two decimals, no thousands separators.
[[nodiscard]] std::string format_rate(double mbps);

// "1.8": jitter milliseconds with one decimal, unit written by the caller.
[[nodiscard]] std::string format_jitter(double jitter_ms);

// "412.6 MB" below 1024 MiB, else "1.04 GB"; the unit is chosen before rounding.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// "3.2": elapsed seconds with one decimal, from the 32-bit value the progress bar also uses.
[[nodiscard]] std::string format_seconds(float secs);

} // namespace brisklane::ui
