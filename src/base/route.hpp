#pragma once

#include <cstdint>
#include <string>

namespace brisklane {

enum class IpVersion : std::uint8_t {
    Any,
    V4,
    V6,
};

// Which way a run's connections leave this machine. The defaults leave both choices to the
// system, as the window always does.
struct NetworkRoute {
    IpVersion ip_version = IpVersion::Any;
    // An interface name or one of this machine's addresses, checked by the caller; empty for any.
    std::string source_interface;
};

} // namespace brisklane
