#include "platform/tcp_info_linux.hpp"
#include "platform/unacknowledged_bytes.hpp"

#include <algorithm>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace brisklane::platform {

namespace {

using PortOf = int (*)(int, sockaddr*, socklen_t*);

long port_of(NativeSocket socket, PortOf query)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

} // namespace

std::optional<std::uint64_t> unacknowledged_bytes(NativeSocket socket, long local_port, long peer_port)
{
    if (port_of(socket, getsockname) != local_port || port_of(socket, getpeername) != peer_port)
        return std::nullopt;
    // For TCP the kernel answers with the distance from the oldest unacknowledged byte to the
    // last one written.
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

std::optional<std::uint64_t> undelivered_bytes(NativeSocket socket, long local_port, long peer_port)
{
    const auto unacknowledged = unacknowledged_bytes(socket, local_port, peer_port);
    if (!unacknowledged) return std::nullopt;
    const auto info = tcp_info_of(socket);
    if (!info) return unacknowledged;
    // The stack counts selectively acknowledged data in segments of the sending size.
    const std::uint64_t sacked = static_cast<std::uint64_t>(info->tcpi_sacked) * info->tcpi_snd_mss;
    return *unacknowledged - std::min(sacked, *unacknowledged);
}

} // namespace brisklane::platform
