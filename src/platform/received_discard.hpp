#pragma once

#include "platform/native_socket.hpp"

#include <cstddef>

namespace brisklane::platform {

enum class DiscardState {
    Dropped, // some bytes were taken; `bytes` says how many
    Empty, // nothing has arrived: wait until the socket is readable
    Ended, // the peer ended its stream
    Failed, // the connection broke; `error` is the system's code
};

struct Discarded {
    DiscardState state = DiscardState::Failed;
    std::size_t bytes = 0;
    int error = 0;
};

// Takes up to `most` of the bytes a connected non-blocking TCP socket has received and drops them
// in the kernel, copied nowhere: a body nobody reads then costs no copy into a buffer of ours, nor
// a system call per buffer's worth. Bytes beyond `most` stay for the next read.
[[nodiscard]] Discarded discard_received(NativeSocket socket, std::size_t most);

} // namespace brisklane::platform
