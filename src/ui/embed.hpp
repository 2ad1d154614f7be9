#pragma once

// Files that the build names are copied into read-only data by the assembler, with a start and an
// end label around each. The labels are hidden so that no relocation through the dynamic symbol
// table is needed in a position-independent program.
#define BRISKLANE_EMBED(name, file)                                                                          \
    asm(".section .rodata\n"                                                                                 \
        ".balign 16\n"                                                                                       \
        ".hidden " #name "_begin\n"                                                                          \
        ".hidden " #name "_end\n"                                                                            \
        ".globl " #name "_begin\n"                                                                           \
        ".globl " #name "_end\n" #name "_begin:\n"                                                           \
        ".incbin \"" file "\"\n" #name "_end:\n"                                                             \
        ".previous\n")

// Declares the two labels of an embedded file for the C++ code that reads it.
#define BRISKLANE_EMBEDDED(name)                                                                             \
    extern "C" {                                                                                             \
    __attribute__((visibility("hidden"))) extern const unsigned char name##_begin[];                         \
    __attribute__((visibility("hidden"))) extern const unsigned char name##_end[];                           \
    }
