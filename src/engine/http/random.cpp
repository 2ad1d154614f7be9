/*
 * Fills byte spans from the platform's random source; random_u64 reuses that by viewing its
 * integer as bytes.
 */
#include "engine/http/random.hpp"

#include "platform/os_random.hpp"

namespace brisklane::engine {

void fill_random(std::span<std::byte> out)
{
    platform::fill_os_random(out);
}

std::uint64_t random_u64()
{
    std::uint64_t value = 0;
    fill_random(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

} // namespace brisklane::engine
