#pragma once

#include "platform/memory_file.hpp"
#include "server/address_ranges.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brisklane::server {

class HistoryDesk;
struct ServerMetrics;

// What every connection of one server shares; read-only once the server runs.
struct ServeSettings {
    // The largest download a request may ask for, the largest upload body accepted, and the size
    // of the virtual file that the download path is without "bytes=".
    std::uint64_t max_bytes = 0;
    // Each client's pace in either direction, shared by its connections (a client as
    // `max_connections_per_client` counts them); 0 leaves it unpaced.
    std::uint64_t max_bytes_per_second = 0;
    // The in-memory file holding the download pattern; it outlives the server.
    const platform::MemoryFile* pattern = nullptr;
    // A request head must arrive complete within this time of the connection being ready for it,
    // or the connection is closed: an idle or trickling client holds no slot for long.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
    // A body that moves no byte for this long, either way, ends its connection; so does one that,
    // past this long, falls behind `min_body_bytes_per_second` (0: no such floor). A client that
    // trickles a byte now and then must not hold its descriptor for ever.
    std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(30);
    std::uint64_t min_body_bytes_per_second = 1000;
    // Connections served at once; each one beyond is answered 503 and closed, or over TLS closed
    // before its handshake. Kept below the descriptor limit, so that a crowd of idle clients
    // cannot leave the server unable to answer.
    std::size_t max_connections = 1000;
    // Connections served at once from one client (an IPv4 address, or an IPv6 /64); each one
    // beyond is closed at once, so that one client cannot take every place.
    std::size_t max_connections_per_client = 256;
    // Whether clients reach the sessions over TLS, for the URLs the server names.
    bool https = false;
    // The history that takes results and answers its readers; none when the server keeps none.
    HistoryDesk* history = nullptr;
    // The counters every connection bumps; the server owns them.
    ServerMetrics* metrics = nullptr;
    // Peers whose word on the client's address is taken: a PROXY protocol header before the
    // connection's first byte, and X-Forwarded-For in each request. Any other peer is the client.
    AddressRanges trusted_proxies;
    // Clients that may read the metrics without a token.
    AddressRanges metrics_from;
};

} // namespace brisklane::server
