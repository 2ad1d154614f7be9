#pragma once

#include "platform/native_socket.hpp"

#include <cstdint>
#include <optional>

namespace brisklane::platform {

// Bytes written to a TCP connection that its peer has not acknowledged yet, whether still queued
// in the kernel or on their way. `socket` must be the connection from `local_port` to
// `peer_port`: a descriptor remembered from earlier may have been closed and reused since, and is
// then not asked. None when it is not that connection, or where the system cannot tell.
[[nodiscard]] std::optional<std::uint64_t> unacknowledged_bytes(
    NativeSocket socket, long local_port, long peer_port);

} // namespace brisklane::platform
