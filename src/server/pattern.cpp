#include "server/pattern.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace brisklane::server {

std::vector<std::byte> make_pattern()
{
    // splitmix64 from a fixed seed: cheap, well mixed, and the same everywhere.
    std::vector<std::byte> block(pattern_bytes);
    std::uint64_t state = 0x42726973'6b6c616eULL;
    for (std::size_t i = 0; i < block.size(); i += sizeof(std::uint64_t)) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(block.data() + i, &z, sizeof z);
    }
    return block;
}

Result<PatternFile> PatternFile::create()
{
    const int fd = memfd_create("brisklane-pattern", MFD_CLOEXEC);
    if (fd < 0) return fail(std::string("could not create the pattern file: ") + std::strerror(errno));
    PatternFile file(fd);
    const auto block = make_pattern();
    std::size_t written = 0;
    while (written < block.size()) {
        const ssize_t count = write(fd, block.data() + written, block.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return fail(std::string("could not fill the pattern file: ") + std::strerror(errno));
        written += static_cast<std::size_t>(count);
    }
    return file;
}

PatternFile::PatternFile(PatternFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

PatternFile& PatternFile::operator=(PatternFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

PatternFile::~PatternFile()
{
    if (m_fd >= 0) close(m_fd);
}

} // namespace brisklane::server
