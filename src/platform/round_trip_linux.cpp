#include "platform/round_trip.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace brisklane::platform {

std::optional<std::chrono::microseconds> round_trip_time(NativeSocket socket)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return std::chrono::microseconds(info.tcpi_rtt);
}

} // namespace brisklane::platform
