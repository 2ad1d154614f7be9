#pragma once

#include <span>

namespace brisklane::ui {

// The font files compiled into the program as byte arrays (see cmake/fonts.cmake): a regular face for all
// text and a heavier face of the same family for titles.
[[nodiscard]] std::span<const unsigned char> regular_font_file();
[[nodiscard]] std::span<const unsigned char> strong_font_file();

} // namespace brisklane::ui
