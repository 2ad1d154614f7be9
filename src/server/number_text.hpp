#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace brisklane::server {

// What a text that must be one number and nothing else holds.
template<class Number>
struct NumberText {
    enum class Kind { Valid, NotANumber, OutOfRange };
    Kind kind = Kind::NotANumber;
    Number value {};
};

// The whole of `text` as one number, as std::from_chars reads it: no spaces, nothing after it, and
// for a whole number decimal digits alone, not even a sign. The command line's numbers, the port
// and the numbers of a request all read the same way.
template<class Number>
NumberText<Number> read_number(std::string_view text)
{
    using Kind = typename NumberText<Number>::Kind;
    Number value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return {};
    if (error == std::errc::result_out_of_range) return { Kind::OutOfRange, {} };
    if (error != std::errc()) return {};
    return { Kind::Valid, value };
}

} // namespace brisklane::server
