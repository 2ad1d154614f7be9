#pragma once

#include "platform/native_socket.hpp"

#include <cstdint>
#include <optional>

namespace brisklane::platform {

// What a TCP connection has received so far, as its stack counts it.
struct ArrivalCounts {
    std::uint64_t in_order_bytes = 0; // the bytes its reader can have, read or not
    std::uint64_t segments = 0; // data segments that arrived, in order or not
    std::uint64_t out_of_order_segments = 0; // of those, the ones that arrived behind a gap
    std::uint32_t segment_size = 0; // the peer's full segment size, as this end sees it
};

// None where the system cannot tell; a count that it does not keep reads zero.
[[nodiscard]] std::optional<ArrivalCounts> arrival_counts(NativeSocket socket);

} // namespace brisklane::platform
