#pragma once

#include "platform/memory_file.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

namespace brisklane::server {

// What every connection of one server shares; read-only once the server runs.
struct ServeSettings {
    // The largest download a request may ask for, the largest upload body accepted, and the size
    // of the virtual file that the download path is without "bytes=".
    std::uint64_t max_bytes = 0;
    // Each connection's pace in either direction; 0 leaves it unpaced.
    std::uint64_t max_bytes_per_second = 0;
    // The in-memory file holding the download pattern; it outlives the server.
    const platform::MemoryFile* pattern = nullptr;
    // A request head must arrive complete within this time of the connection being ready for it,
    // or the connection is closed: an idle or trickling client holds no slot for long.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
    // A body that moves no byte for this long, either way, ends its connection.
    std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(30);
};

// Serves requests on one accepted connection until it closes; the connection keeps itself alive
// through its pending operations. The socket's executor must be a strand of its own when the
// server runs on more than one thread.
void start_session(boost::asio::ip::tcp::socket socket, const ServeSettings& settings);

} // namespace brisklane::server
