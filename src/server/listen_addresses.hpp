#pragma once

#include "base/result.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklane::server {

// An address as a URL or a host header names it: an IPv6 one in brackets.
std::string url_host(const boost::asio::ip::address& address);

// "ADDR:PORT", an IPv6 address in brackets; nothing when the text is not that.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text);

// Listens on one endpoint, as `SpeedServer::listen` does: the endpoint bound, nothing when the host
// has no support for the address's family at all, or why it failed.
using Listen = std::function<Result<std::optional<boost::asio::ip::tcp::endpoint>>(
    const boost::asio::ip::tcp::endpoint& where, bool v6_only)>;

// Listens on `where` alone; fails when the host has no support for its family.
Result<std::vector<boost::asio::ip::tcp::endpoint>> listen_on(
    const Listen& listen, const boost::asio::ip::tcp::endpoint& where);

// Listens on every IPv4 and every IPv6 address at `port`, the second family on the port the first
// was given when 0 was asked, and on the one family alone on a host that has only one; gives the
// endpoints bound.
Result<std::vector<boost::asio::ip::tcp::endpoint>> listen_everywhere(
    const Listen& listen, std::uint16_t port);

// The addresses of this host's interfaces that are up, of both families.
std::vector<boost::asio::ip::address> interface_addresses();

// "SCHEME://ADDRESS:PORT" for each address a client can reach the server at: the address bound, or
// for an endpoint bound to every address, each of `interfaces` of its family.
std::vector<std::string> base_urls(const std::vector<boost::asio::ip::tcp::endpoint>& bound,
    const std::string& scheme, const std::vector<boost::asio::ip::address>& interfaces);

} // namespace brisklane::server
