#include "app/trim.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brisklane {

namespace {

bool is_white_space(char32_t c)
{
    constexpr std::array<char32_t, 25> listed { 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
        0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    for (char32_t w : listed)
        if (w == c) return true;
    return false;
}

// Decodes the code point that starts at `pos`, with its length; malformed bytes decode as
// themselves with length 1, which is never white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        value = lead & 0x07u;
    }
    if (length == 1 || pos + length > text.size()) return { lead < 0x80 ? value : char32_t { 0xFFFD }, 1 };
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0u) != 0x80u) return { char32_t { 0xFFFD }, 1 };
        value = (value << 6) | (next & 0x3Fu);
    }
    // An overlong form (a space spelt in two bytes, say) is malformed, not the character it spells.
    constexpr std::array<char32_t, 5> shortest { 0, 0, 0x80, 0x800, 0x10000 };
    if (value < shortest[length]) return { char32_t { 0xFFFD }, 1 };
    return { value, length };
}

} // namespace

std::string trim_white_space(std::string_view text)
{
    // One pass: what is kept runs from the first code point that is not white space to the end of
    // the last one.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [value, length] = decode_at(text, pos);
        if (!is_white_space(value)) {
            begin = std::min(begin, pos);
            end = pos + length;
        }
        pos += length;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

} // namespace brisklane
