#pragma once

#include "platform/native_socket.hpp"

#include <cstddef>

namespace brisklane::platform {

// How a TCP socket that sends bulk data queues it. Where the platform has no such control, each
// of these does nothing: the socket then sends as before, slower on a busy machine, never wrong.

// While held, the socket sends only full segments, so that a head and the body after it share
// packets and a body that goes out in many sends does not leave a trail of small ones; releasing
// sends what was held at once.
void hold_partial_segments(NativeSocket socket, bool hold);

// The socket reports itself writable, and takes more, only while fewer than `bytes` of what was
// written wait unsent. Bytes on their way are not counted, so a fast long path still fills.
void limit_unsent_bytes(NativeSocket socket, std::size_t bytes);

// Closing the socket later drops what it still has to send and resets the connection, rather than
// sending it all first: for a transfer given up mid-way, whose bytes nobody wants any more.
void discard_unsent_on_close(NativeSocket socket);

} // namespace brisklane::platform
