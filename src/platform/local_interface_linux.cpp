/*
 * Lists the addresses of this machine's interfaces and tells whether a text names an interface or
 * one of those addresses. Listed addresses and the caller's text both go through address_text, so
 * they are compared in one spelling. The interface name is tried first; only text that parses as
 * an address leads to a walk of the list.
 */
#include "platform/local_interface.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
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

// The text form of an address of family `family` held in `bytes`.
std::string address_text(int family, const void* bytes)
{
    std::array<char, INET6_ADDRSTRLEN> text {};
    if (inet_ntop(family, bytes, text.data(), static_cast<socklen_t>(text.size())) == nullptr) return {};
    return text.data();
}

} // namespace

std::vector<std::string> local_addresses(AddressFamily family, bool up_only)
{
    std::vector<std::string> found;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return found;
    // Frees the whole list on leaving the function; the entries point into it, so it must outlive
    // the loop.
    const std::unique_ptr<ifaddrs, FreeAddresses> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // An entry can come without an address, so the null test must precede the reads of
        // sa_family below.
        if (address == nullptr || (up_only && (entry->ifa_flags & IFF_UP) == 0)) continue;
        if (family == AddressFamily::V4 && address->sa_family == AF_INET) {
            sockaddr_in local {};
            std::memcpy(&local, address, sizeof local);
            found.push_back(address_text(AF_INET, &local.sin_addr));
        } else if (family == AddressFamily::V6 && address->sa_family == AF_INET6) {
            sockaddr_in6 local {};
            std::memcpy(&local, address, sizeof local);
            found.push_back(address_text(AF_INET6, &local.sin6_addr));
        }
    }
    return found;
}

bool local_interface_exists(const std::string& name)
{
    if (if_nametoindex(name.c_str()) != 0) return true;
    // The same address may be written in more than one way; compare the usual forms.
    in6_addr bytes {};
    AddressFamily family = AddressFamily::V4;
    std::string usual;
    // The 16 bytes of an in6_addr also have room for the 4 that an IPv4 address needs.
    if (inet_pton(AF_INET, name.c_str(), &bytes) == 1) {
        usual = address_text(AF_INET, &bytes);
    } else if (inet_pton(AF_INET6, name.c_str(), &bytes) == 1) {
        family = AddressFamily::V6;
        // For example, "0:0:0:0:0:0:0:1" becomes "::1", which matches the loopback entry.
        usual = address_text(AF_INET6, &bytes);
    } else {
        return false;
    }
    // Addresses of interfaces that are down count too.
    const auto addresses = local_addresses(family, false);
    return std::ranges::find(addresses, usual) != addresses.end();
}

} // namespace brisklane::platform
