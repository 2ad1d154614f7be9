#pragma once

#include <string>

namespace brisklane::platform {

// True when `name` is the name of one of this machine's network interfaces, or one of their
// addresses (IPv4 or IPv6). Asked before a run, so a typing error fails before any request.
[[nodiscard]] bool local_interface_exists(const std::string& name);

} // namespace brisklane::platform
