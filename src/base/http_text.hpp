#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace brisklane {

// The blanks HTTP allows around a field value.
inline constexpr std::string_view field_blanks = " \t";

// `text` without `blanks` at either end.
constexpr std::string_view trim_http_space(std::string_view text, std::string_view blanks = field_blanks)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Field names and tokens compare without regard to case, in ASCII only whatever the locale.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// `text` with its ASCII capitals in lower case; every other byte, those of another encoding too,
// stays as it is.
inline std::string ascii_lower_case(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return lower;
}

// Whether a field value holds only visible ASCII, spaces and tabs. Anything else (control bytes,
// bytes of another encoding) means the value was not written for us to read.
constexpr bool is_printable_field(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

// A client error description about a request URL: "<description> for url (<url>)".
inline std::string with_url(std::string_view description, std::string_view url)
{
    std::string text(description);
    text += " for url (";
    text += url;
    text += ')';
    return text;
}

} // namespace brisklane
