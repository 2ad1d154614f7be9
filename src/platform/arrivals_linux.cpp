#include "platform/arrivals.hpp"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brisklane::platform {

// The structure comes from the kernel's own header: the C library's copy stops before the counts
// read here.
std::optional<ArrivalCounts> arrival_counts(NativeSocket socket)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Older kernels end the structure before the last of these.
    if (length < offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack) return std::nullopt;
    return ArrivalCounts {
        .in_order_bytes = info.tcpi_bytes_received,
        .segments = info.tcpi_data_segs_in,
        .out_of_order_segments = info.tcpi_rcv_ooopack,
        .segment_size = info.tcpi_rcv_mss,
    };
}

} // namespace brisklane::platform
