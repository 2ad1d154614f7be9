/*
 * Fills one block with 64-bit words from a fixed-seed generator and hands that block to a file
 * held in memory.
 */
#include "server/pattern.hpp"

#include <cstdint>
#include <cstring>

namespace brisklane::server {

std::vector<std::byte> make_pattern()
{
    // splitmix64 from a fixed seed: cheap, well mixed, and the same everywhere.
    std::vector<std::byte> block(pattern_bytes);
    std::uint64_t state = 0x42726973'6b6c616eULL;
    // The size must stay a multiple of eight: 1,048,576 / 8 gives 131,072 whole words, while a
    // remainder would make the last copy overrun.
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

Result<platform::MemoryFile> make_pattern_file()
{
    return platform::MemoryFile::create("brisklane-pattern", make_pattern());
}

} // namespace brisklane::server
