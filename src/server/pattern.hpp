#pragma once

#include "base/result.hpp"
#include "platform/memory_file.hpp"

#include <cstddef>
#include <vector>

namespace brisklane::server {

// Every download body is cut from one block that repeats: byte i of a body that starts at virtual
// offset A is pattern()[(A + i) % pattern_bytes]. A mebibyte of pseudo-random bytes does not
// compress, so a compressing link in between cannot make the path look faster than it is.
inline constexpr std::size_t pattern_bytes = 1'048'576;

// The block itself; the same on every run and every machine, so that a client can check it.
std::vector<std::byte> make_pattern();

// The block in a file that lives in memory, so that bodies go out with sendfile straight from
// the kernel's pages instead of being copied through a buffer of ours.
[[nodiscard]] Result<platform::MemoryFile> make_pattern_file();

} // namespace brisklane::server
