#pragma once

#include <cstdint>
#include <string>

namespace brisklane {

enum class IpVersion : std::uint8_t {
    Any,
    V4,
    V6,
};

// Which way a run's connections leave this machine, and whom they trust at the other end. The
// defaults leave every choice to the system, as the window always does.
struct NetworkRoute {
    IpVersion ip_version = IpVersion::Any;
    // An interface name or one of this machine's addresses, checked by the caller; empty for any.
    std::string source_interface;
    // A PEM file of the certificate authorities that https endpoints are checked against, in
    // place of the system's, for a private server; empty for the system's.
    std::string ca_file;
};

} // namespace brisklane
