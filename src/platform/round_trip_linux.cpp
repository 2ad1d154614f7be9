/*
 * Both figures come from a fresh TCP_INFO query on each call, whose microsecond counts are passed
 * on unscaled.
 */
#include "platform/round_trip.hpp"
#include "platform/tcp_info_linux.hpp"

namespace brisklane::platform {

std::optional<std::chrono::microseconds> round_trip_time(NativeSocket socket)
{
    const auto info = tcp_info_of(socket);
    if (!info) return std::nullopt;
    return std::chrono::microseconds(info->tcpi_rtt);
}

std::optional<std::chrono::microseconds> receive_round_trip_time(NativeSocket socket)
{
    const auto info = tcp_info_of(socket);
    // Zero means no sample, and must not pass for a round trip that took no time.
    if (!info || info->tcpi_rcv_rtt == 0) return std::nullopt;
    return std::chrono::microseconds(info->tcpi_rcv_rtt);
}

} // namespace brisklane::platform
