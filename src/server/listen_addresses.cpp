#include "server/listen_addresses.hpp"

#include "platform/local_interface.hpp"
#include "server/number_text.hpp"

namespace brisklane::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Built piece by piece: g++ 12 takes the concatenation of three temporaries here for an
// overlapping copy.
std::string url_host(const net::ip::address& address)
{
    std::string host;
    if (address.is_v6()) host += '[';
    host += address.to_string();
    if (address.is_v6()) host += ']';
    return host;
}

std::optional<tcp::endpoint> parse_listen(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const auto port = read_number<std::uint16_t>(port_text);
    if (port.kind != NumberText<std::uint16_t>::Kind::Valid) return std::nullopt;
    boost::system::error_code bad_address;
    const auto address = net::ip::make_address(std::string(host), bad_address);
    if (bad_address || address.is_v6() != bracketed) return std::nullopt;
    return tcp::endpoint(address, port.value);
}

Result<std::vector<tcp::endpoint>> listen_on(const Listen& listen, const tcp::endpoint& where)
{
    auto bound = listen(where, false);
    if (!bound) return fail(bound.error());
    if (!*bound)
        return fail(
            where.address().is_v4() ? "this host does not support IPv4" : "this host does not support IPv6");
    return std::vector { **bound };
}

Result<std::vector<tcp::endpoint>> listen_everywhere(const Listen& listen, std::uint16_t port)
{
    // IPv4 first, then IPv6 on the same port (the port chosen for IPv4 when 0 was asked). Either
    // family may be missing: a host without IPv6 serves IPv4 alone, and one without IPv4 (as in
    // a sandbox that refuses the family's sockets) IPv6 alone.
    std::vector<tcp::endpoint> bound;
    auto v4 = listen(tcp::endpoint(net::ip::address_v4::any(), port), true);
    if (!v4) return fail(v4.error());
    if (*v4) bound.push_back(**v4);
    auto v6 = listen(
        tcp::endpoint(net::ip::address_v6::any(), bound.empty() ? port : bound.front().port()), true);
    if (!v6) return fail(v6.error());
    if (*v6) bound.push_back(**v6);
    if (bound.empty()) return fail("this host supports neither IPv4 nor IPv6");
    return bound;
}

std::vector<net::ip::address> interface_addresses()
{
    std::vector<net::ip::address> found;
    for (const auto family : { platform::AddressFamily::V4, platform::AddressFamily::V6 }) {
        for (const auto& text : platform::local_addresses(family, true)) {
            boost::system::error_code bad;
            const auto address = net::ip::make_address(text, bad);
            if (!bad) found.push_back(address);
        }
    }
    return found;
}

std::vector<std::string> base_urls(const std::vector<tcp::endpoint>& bound, const std::string& scheme,
    const std::vector<net::ip::address>& interfaces)
{
    std::vector<std::string> bases;
    for (const auto& endpoint : bound) {
        std::vector<net::ip::address> addresses { endpoint.address() };
        if (endpoint.address().is_unspecified()) {
            // IPv6 link-local addresses need an interface name in the URL, which the window's field
            // would not take well.
            addresses.clear();
            for (const auto& address : interfaces)
                if (address.is_v6() == endpoint.address().is_v6()
                    && !(address.is_v6() && address.to_v6().is_link_local()))
                    addresses.push_back(address);
        }
        for (const auto& address : addresses)
            bases.push_back(scheme + "://" + url_host(address) + ":" + std::to_string(endpoint.port()));
    }
    return bases;
}

} // namespace brisklane::server
