#pragma once

#include "platform/native_socket.hpp"

#include <cstdint>
#include <optional>

namespace brisklane::platform {

// Bytes a TCP connection has received that wait behind a missing segment, out of its reader's
// reach until the repair arrives. The reader's count stands still for that round trip and then
// jumps; counted with these, data arrives as the link delivers it. An estimate: every data segment
// that arrived is taken at the peer's full segment size, so a short or duplicated one adds its
// difference for the rest of the connection (a little against what it carries). None where the
// system cannot tell.
[[nodiscard]] std::optional<std::uint64_t> out_of_order_bytes(NativeSocket socket);

} // namespace brisklane::platform
