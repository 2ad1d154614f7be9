#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {

// The modules of a QR code, row by row, true where a module is dark. The quiet zone is not part of
// it: that belongs to how the code is drawn.
struct QrModules {
    std::size_t width = 0;
    std::vector<bool> dark;

    bool at(std::size_t row, std::size_t column) const { return dark[row * width + column]; }
};

// Light modules a reader needs around the code to find it, on every side.
inline constexpr std::size_t qr_quiet_modules = 4;

// `text` as a QR code of the smallest version that holds it, or none when it cannot be encoded.
std::optional<QrModules> encode_qr(const std::string& text);

// The code as terminal lines, two rows of modules in each line through the half-block characters,
// so that the modules come out about square in a terminal's tall cells. Each line sets black on
// white itself: a phone's camera reads dark modules on a light ground, while many terminals show
// light text on a dark one.
std::vector<std::string> draw_qr(const QrModules& code);

} // namespace brisklane::server
