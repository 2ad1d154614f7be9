/*
 * Finds embedded files by exact name with a linear scan.
 */
#include "server/embedded_page.hpp"

namespace brisklane::server {

std::optional<std::span<const unsigned char>> page_file(std::string_view name)
{
    for (const auto& file : embedded_files())
        if (file.name == name) return file.bytes;
    return std::nullopt;
}

std::span<const unsigned char> page_icon()
{
    // The icon must be embedded under exactly this name.
    return *page_file("org.brisklane.Brisklane.svg");
}

} // namespace brisklane::server
