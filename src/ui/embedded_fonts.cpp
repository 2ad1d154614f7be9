/*
 * Assembles two font files into the program's read-only data and returns uncopied views that stay
 * valid throughout the run.
 */
#include "ui/embedded_fonts.hpp"

#include "ui/embed.hpp"

// The build passes the two font paths.
BRISKLANE_EMBED(brisklane_regular_font, BRISKLANE_FONT_REGULAR_FILE);
BRISKLANE_EMBED(brisklane_strong_font, BRISKLANE_FONT_STRONG_FILE);
BRISKLANE_EMBEDDED(brisklane_regular_font)
BRISKLANE_EMBEDDED(brisklane_strong_font)

namespace brisklane::ui {

std::span<const unsigned char> regular_font_file()
{
    // The end label directly follows the file's last byte, so end minus begin is its exact size.
    return { brisklane_regular_font_begin, brisklane_regular_font_end };
}

std::span<const unsigned char> strong_font_file()
{
    return { brisklane_strong_font_begin, brisklane_strong_font_end };
}

} // namespace brisklane::ui
