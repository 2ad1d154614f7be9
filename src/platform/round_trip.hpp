#pragma once

#include "platform/native_socket.hpp"

#include <chrono>
#include <optional>

namespace brisklane::platform {

// The round-trip time of a connected TCP socket as the system has measured it so far (from the
// handshake on, for an accepted one); none where the system cannot tell.
[[nodiscard]] std::optional<std::chrono::microseconds> round_trip_time(NativeSocket socket);

} // namespace brisklane::platform
