#pragma once

#include "engine/result.hpp"

#include <cstddef>
#include <vector>

namespace brisklane::server {

// Every download body is cut from one block that repeats: byte i of a body that starts at virtual
// offset A is pattern()[(A + i) % pattern_bytes]. A mebibyte of pseudo-random bytes does not
// compress, so a compressing link in between cannot make the path look faster than it is.
inline constexpr std::size_t pattern_bytes = 1'048'576;

// The block itself; the same on every run and every machine, so that a client can check it.
std::vector<std::byte> make_pattern();

// The block in an anonymous in-memory file, so that bodies go out with sendfile straight from
// the kernel's pages instead of being copied through a buffer of ours.
class PatternFile {
public:
    static Result<PatternFile> create();

    PatternFile(PatternFile&& other) noexcept;
    PatternFile& operator=(PatternFile&& other) noexcept;
    PatternFile(const PatternFile&) = delete;
    PatternFile& operator=(const PatternFile&) = delete;
    ~PatternFile();

    int fd() const { return m_fd; }

private:
    explicit PatternFile(int fd)
        : m_fd(fd)
    {
    }

    int m_fd = -1;
};

} // namespace brisklane::server
