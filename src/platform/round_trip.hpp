#pragma once

#include "platform/native_socket.hpp"

#include <chrono>
#include <optional>

namespace brisklane::platform {

// The round-trip time of a connected TCP socket as the system has measured it so far (from the
// handshake on, for an accepted one); none where the system cannot tell. It is the sender's
// estimate: it moves only when data this side sent is acknowledged.
[[nodiscard]] std::optional<std::chrono::microseconds> round_trip_time(NativeSocket socket);

// The round trip as the receiving side of a connection measures it: from an acknowledgement going
// out to the first data that echoes its time stamp, so it holds whatever queue the data waits in.
// None before the system has a sample (no data received yet, or no TCP time stamps).
[[nodiscard]] std::optional<std::chrono::microseconds> receive_round_trip_time(NativeSocket socket);

} // namespace brisklane::platform
