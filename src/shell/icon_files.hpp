#pragma once

#include <span>

namespace brisklane::shell {

// The application icon as PNG files at the sizes a window manager picks from for title and task
// bars, compiled into the program as byte arrays (see cmake/icons.cmake).
[[nodiscard]] std::span<const unsigned char> icon_16_png();
[[nodiscard]] std::span<const unsigned char> icon_32_png();
[[nodiscard]] std::span<const unsigned char> icon_48_png();
[[nodiscard]] std::span<const unsigned char> icon_64_png();
[[nodiscard]] std::span<const unsigned char> icon_128_png();

} // namespace brisklane::shell
