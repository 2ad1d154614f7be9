#include "platform/out_of_order.hpp"

// The kernel's own header: the C library's copy of the structure stops before the counts read here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace brisklane::platform {

std::optional<std::uint64_t> out_of_order_bytes(NativeSocket socket)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Older kernels end the structure before these counts.
    if (length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return std::nullopt;
    // Segments that arrived, in order or not, against the bytes in order so far.
    const std::uint64_t arrived = static_cast<std::uint64_t>(info.tcpi_data_segs_in) * info.tcpi_rcv_mss;
    return arrived > info.tcpi_bytes_received ? arrived - info.tcpi_bytes_received : 0;
}

} // namespace brisklane::platform
