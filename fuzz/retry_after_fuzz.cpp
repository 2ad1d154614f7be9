/*
 * Feeds arbitrary bytes to parse_retry_after and aborts unless the result, or its absence, matches
 * that of a second parser written here.
 */
#include "engine/http/http_client.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto seconds = brisklane::engine::parse_retry_after(value);

    // An independent reading: blanks trimmed, one optional plus, then only decimal digits.
    std::optional<std::uint64_t> expected;
    // One control or non-ASCII byte anywhere rules the whole value out, even among the outer
    // blanks; tab is the exception.
    bool printable = true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) printable = false;
    }
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    if (printable && first != std::string_view::npos) {
        value = value.substr(first, last - first + 1);
        if (value.front() == '+') value.remove_prefix(1);
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        const bool digits_only
            = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        // " +12 " gives 12, "++5" still holds a plus and gives nothing, and digits too large for
        // 64 bits fail through error.
        if (digits_only && error == std::errc() && end == value.data() + value.size()) expected = parsed;
    }
    if (seconds != expected) std::abort();
    return 0;
}
