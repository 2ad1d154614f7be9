#include "ui/embedded_fonts.hpp"

// The build passes the two font paths; the assembler copies the files into read-only data, with a
// start and an end label around each. The labels are hidden so that no relocation through the
// dynamic symbol table is needed in a position-independent program.
#define BRISKLANE_EMBED(name, file)                                                                          \
    asm(".section .rodata\n"                                                                                 \
        ".balign 16\n"                                                                                       \
        ".hidden " #name "_begin\n"                                                                          \
        ".hidden " #name "_end\n"                                                                            \
        ".globl " #name "_begin\n"                                                                           \
        ".globl " #name "_end\n" #name "_begin:\n"                                                           \
        ".incbin \"" file "\"\n" #name "_end:\n"                                                             \
        ".previous\n")

BRISKLANE_EMBED(brisklane_regular_font, BRISKLANE_FONT_REGULAR_FILE);
BRISKLANE_EMBED(brisklane_strong_font, BRISKLANE_FONT_STRONG_FILE);

#define BRISKLANE_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
BRISKLANE_HIDDEN extern const unsigned char brisklane_regular_font_begin[];
BRISKLANE_HIDDEN extern const unsigned char brisklane_regular_font_end[];
BRISKLANE_HIDDEN extern const unsigned char brisklane_strong_font_begin[];
BRISKLANE_HIDDEN extern const unsigned char brisklane_strong_font_end[];
}

namespace brisklane::ui {

std::span<const unsigned char> regular_font_file()
{
    return { brisklane_regular_font_begin, brisklane_regular_font_end };
}

std::span<const unsigned char> strong_font_file()
{
    return { brisklane_strong_font_begin, brisklane_strong_font_end };
}

} // namespace brisklane::ui
