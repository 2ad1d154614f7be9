#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brisklane::engine {

// Bytes from the operating system's cryptographically strong generator. Cache-busters
// and upload payloads must not be predictable, so there is no seeded fallback.
void fill_random(std::span<std::byte> out);

[[nodiscard]] std::uint64_t random_u64();

} // namespace brisklane::engine
