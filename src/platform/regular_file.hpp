#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <string>

namespace brisklane::platform {

// The whole of `path` when it is a regular file of at most `most_bytes`, or why not (the reason
// alone, such as "not a regular file"). Nothing waits: a FIFO, a device or a socket at the path is refused
// unread, since reading one could wait for as long as nobody writes to it.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path, std::size_t most_bytes);

} // namespace brisklane::platform
