#pragma once

#include "server/address_ranges.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brisklane::server {

// What the first bytes of a connection from a trusted proxy make of a PROXY protocol header
// (version 1, text, or version 2, binary).
struct ProxyHeader {
    enum class Kind {
        // The bytes cannot begin such a header: the connection speaks HTTP or TLS at once.
        None,
        // They may begin one; `length` is the bytes needed to tell (a lower bound).
        NeedMore,
        // They begin one that breaks the protocol: the connection is not to be trusted further.
        Invalid,
        // A whole header of `length` bytes that names no client (a proxy's own health check, or
        // an address family other than IPv4 and IPv6): the peer stays the client.
        Local,
        // A whole header of `length` bytes naming `source`, the client's address.
        Client,
    };
    Kind kind = Kind::None;
    std::size_t length = 0;
    std::optional<boost::asio::ip::address> source;
};

// The longest version 1 header, CR LF included.
inline constexpr std::size_t proxy_v1_most_bytes = 107;
// A version 2 header's fixed part, before its addresses.
inline constexpr std::size_t proxy_v2_fixed_bytes = 16;

[[nodiscard]] ProxyHeader read_proxy_header(std::string_view bytes);

// The client that a request from `peer` stands for, by the X-Forwarded-For list `forwarded_for`
// (every such header's value joined by commas, in order): walking from its right end, the first
// address that is not itself a trusted proxy. Each address in the list was appended by the hop
// before, so only what trusted hops appended is believed; an entry that is not an address ends
// the walk at the hop that wrote it. A peer that is not trusted is the client, whatever it sent.
[[nodiscard]] boost::asio::ip::address forwarded_client(
    const boost::asio::ip::address& peer, std::string_view forwarded_for, const AddressRanges& trusted);

} // namespace brisklane::server
