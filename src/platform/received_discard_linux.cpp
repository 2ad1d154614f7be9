#include "platform/received_discard.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace brisklane::platform {

Discarded discard_received(NativeSocket socket, std::size_t most)
{
    // A length recv takes whole on every system; a gigabyte is far more than a socket holds.
    constexpr std::size_t largest = 1U << 30;
    // On a TCP socket MSG_TRUNC drops what it would have read rather than copying it, and needs
    // no buffer.
    for (;;) {
        const ssize_t got = recv(socket, nullptr, std::min(most, largest), MSG_TRUNC | MSG_DONTWAIT);
        if (got > 0) return { DiscardState::Dropped, static_cast<std::size_t>(got), 0 };
        if (got == 0) return { most == 0 ? DiscardState::Dropped : DiscardState::Ended, 0, 0 };
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return { DiscardState::Empty, 0, 0 };
        return { DiscardState::Failed, 0, errno };
    }
}

} // namespace brisklane::platform
