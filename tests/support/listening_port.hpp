#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace brisklane::test {

// The TCP port on which process `pid` listens, read from the system's own tables; none while it
// listens on none. For a server told to take any free port (port 0) that does not say which one
// it got: a port chosen by the test and freed for the server could be taken by another test first.
std::optional<std::uint16_t> listening_port(pid_t pid);

} // namespace brisklane::test
