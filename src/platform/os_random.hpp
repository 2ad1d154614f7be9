#pragma once

#include <cstddef>
#include <span>

namespace brisklane::platform {

// Fills `out` from the operating system's cryptographically strong generator. It does not fail:
// where the system cannot deliver, the process stops rather than carry on with predictable bytes.
void fill_os_random(std::span<std::byte> out);

} // namespace brisklane::platform
