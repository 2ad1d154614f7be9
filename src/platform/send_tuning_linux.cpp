#include "platform/send_tuning.hpp"

#include <algorithm>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace brisklane::platform {

namespace {

void set_tcp_option(NativeSocket socket, int option, int value)
{
    // A failure only loses the tuning; the caller has nothing better to do than go on.
    (void)setsockopt(socket, IPPROTO_TCP, option, &value, sizeof value);
}

} // namespace

void hold_partial_segments(NativeSocket socket, bool hold)
{
    set_tcp_option(socket, TCP_CORK, hold ? 1 : 0);
}

void limit_unsent_bytes(NativeSocket socket, std::size_t bytes)
{
    set_tcp_option(socket, TCP_NOTSENT_LOWAT, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
}

void discard_unsent_on_close(NativeSocket socket)
{
    const linger now { 1, 0 };
    (void)setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

} // namespace brisklane::platform
