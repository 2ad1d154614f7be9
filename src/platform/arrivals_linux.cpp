/*
 * Copies the kernel's TCP counters for one socket into ArrivalCounts, and gives nullopt when
 * tcp_info_of has no result, so no zeros stand in for unknown counts.
 */
#include "platform/arrivals.hpp"
#include "platform/tcp_info_linux.hpp"

namespace brisklane::platform {

std::optional<ArrivalCounts> arrival_counts(NativeSocket socket)
{
    const auto info = tcp_info_of(socket);
    if (!info) return std::nullopt;
    return ArrivalCounts {
        .in_order_bytes = info->tcpi_bytes_received,
        .segments = info->tcpi_data_segs_in,
        .out_of_order_segments = info->tcpi_rcv_ooopack,
        .segment_size = info->tcpi_rcv_mss,
    };
}

} // namespace brisklane::platform
