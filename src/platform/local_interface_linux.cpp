#include "platform/local_interface.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brisklane::platform {

namespace {

struct FreeAddresses {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

} // namespace

bool local_interface_exists(const std::string& name)
{
    if (if_nametoindex(name.c_str()) != 0) return true;

    in_addr v4 {};
    in6_addr v6 {};
    const bool is_v4 = inet_pton(AF_INET, name.c_str(), &v4) == 1;
    const bool is_v6 = !is_v4 && inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    if (!is_v4 && !is_v6) return false;

    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return false;
    const std::unique_ptr<ifaddrs, FreeAddresses> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) continue;
        if (is_v4 && address->sa_family == AF_INET) {
            sockaddr_in local {};
            std::memcpy(&local, address, sizeof local);
            if (local.sin_addr.s_addr == v4.s_addr) return true;
        } else if (is_v6 && address->sa_family == AF_INET6) {
            sockaddr_in6 local {};
            std::memcpy(&local, address, sizeof local);
            if (std::memcmp(&local.sin6_addr, &v6, sizeof v6) == 0) return true;
        }
    }
    return false;
}

} // namespace brisklane::platform
