#pragma once

#include <string>
#include <vector>

namespace brisklane::platform {

// True when `name` is the name of one of this machine's network interfaces, or one of their
// addresses (IPv4 or IPv6). Asked before a run, so a typing error fails before any request.
[[nodiscard]] bool local_interface_exists(const std::string& name);

enum class AddressFamily {
    V4,
    V6,
};

// The addresses of this machine's interfaces (only those that are up, or all), of one family, in
// their usual text form.
[[nodiscard]] std::vector<std::string> local_addresses(AddressFamily family, bool up_only);

} // namespace brisklane::platform
