#pragma once

#include <cstdint>

namespace brisklane::platform {

// How many descriptors this process may hold open at once (its soft limit); a very large number
// when there is no limit.
[[nodiscard]] std::uint64_t open_file_limit();

} // namespace brisklane::platform
