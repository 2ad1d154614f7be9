#pragma once

namespace brisklane::platform {

// The processors this process may run on, at least 1: a program pinned to some (taskset) gets
// that many, not the machine's count.
[[nodiscard]] unsigned usable_processors();

} // namespace brisklane::platform
