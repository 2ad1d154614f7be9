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

// Of those, the bytes the peer has not reported as received in any way. After a loss the
// acknowledgement point stands still until the repair arrives, while the peer reports what came
// after the hole selectively (SACK); a sender that counts from the acknowledgement point alone sees
// a round trip of data arrive at once when the hole fills. Counted from here, data arrives as the
// link delivers it. Same conditions as `unacknowledged_bytes`.
[[nodiscard]] std::optional<std::uint64_t> undelivered_bytes(
    NativeSocket socket, long local_port, long peer_port);

} // namespace brisklane::platform
