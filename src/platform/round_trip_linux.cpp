#include "platform/round_trip.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace brisklane::platform {

namespace {

std::optional<tcp_info> info_of(NativeSocket socket)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return info;
}

} // namespace

std::optional<std::chrono::microseconds> round_trip_time(NativeSocket socket)
{
    const auto info = info_of(socket);
    if (!info) return std::nullopt;
    return std::chrono::microseconds(info->tcpi_rtt);
}

std::optional<std::chrono::microseconds> receive_round_trip_time(NativeSocket socket)
{
    const auto info = info_of(socket);
    if (!info || info->tcpi_rcv_rtt == 0) return std::nullopt;
    return std::chrono::microseconds(info->tcpi_rcv_rtt);
}

} // namespace brisklane::platform
