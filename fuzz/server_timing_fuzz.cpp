#include "engine/run/server_timing.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto processing = brisklane::engine::parse_server_timing(value);
    // Anything reported must be more than the 0.01 ms floor; nothing may be negative.
    if (processing && *processing < std::chrono::microseconds(10)) std::abort();
    return 0;
}
