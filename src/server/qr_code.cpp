#include "server/qr_code.hpp"

#include "base/c_deleter.hpp"

#include <memory>
#include <qrencode.h>

namespace brisklane::server {

namespace {

using QrCodeHandle = std::unique_ptr<QRcode, CDeleter<QRcode_free>>;

// Black on white from the eight colours every terminal knows; the reset after each line keeps the
// colours off whatever the terminal prints next.
constexpr const char* dark_on_light = "\x1b[30;47m";
constexpr const char* plain = "\x1b[0m";

constexpr const char* upper_half = "\u2580";
constexpr const char* lower_half = "\u2584";
constexpr const char* full_block = "\u2588";

} // namespace

std::optional<QrModules> encode_qr(const std::string& text)
{
    // The lowest error correction gives the smallest code: a screen does not get scratched.
    const QrCodeHandle code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    if (!code || code->width <= 0) return std::nullopt;
    QrModules modules;
    modules.width = static_cast<std::size_t>(code->width);
    modules.dark.resize(modules.width * modules.width);
    // The lowest bit of each byte is the module's colour; the others say what part of the code
    // it belongs to.
    for (std::size_t i = 0; i < modules.dark.size(); ++i)
        modules.dark[i] = (code->data[i] & 1U) != 0;
    return modules;
}

std::vector<std::string> draw_qr(const QrModules& code)
{
    const std::size_t side = code.width + 2 * qr_quiet_modules;
    const auto dark = [&](std::size_t row, std::size_t column) {
        if (row < qr_quiet_modules || column < qr_quiet_modules) return false;
        row -= qr_quiet_modules;
        column -= qr_quiet_modules;
        return row < code.width && column < code.width && code.at(row, column);
    };
    std::vector<std::string> lines;
    for (std::size_t row = 0; row < side; row += 2) {
        std::string line = dark_on_light;
        for (std::size_t column = 0; column < side; ++column) {
            const bool top = dark(row, column);
            const bool bottom = dark(row + 1, column);
            line += top ? (bottom ? full_block : upper_half) : (bottom ? lower_half : " ");
        }
        lines.push_back(line + plain);
    }
    return lines;
}

} // namespace brisklane::server
