#pragma once

#include "platform/native_socket.hpp"

// The kernel's own header: the C library's copy of the structure stops before the later counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace brisklane::platform {

// What the stack knows of a TCP connection. A count that the running kernel does not keep yet reads
// zero.
inline std::optional<tcp_info> tcp_info_of(NativeSocket socket)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return info;
}

} // namespace brisklane::platform
