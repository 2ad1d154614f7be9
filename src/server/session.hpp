#pragma once

#include "platform/memory_file.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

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
    // A body that moves no byte for this long, either way, ends its connection; so does one that,
    // past this long, falls behind `min_body_bytes_per_second` (0: no such floor). A client that
    // trickles a byte now and then must not hold its descriptor for ever.
    std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(30);
    std::uint64_t min_body_bytes_per_second = 1000;
    // Connections served at once; each one beyond is answered 503 and closed. Kept below the
    // descriptor limit, so that a crowd of idle clients cannot leave the server unable to answer.
    std::size_t max_connections = 1000;
    // Whether clients reach the sessions over TLS, for the URLs the server names.
    bool https = false;
};

// A connection's place among those served at once, given back when the connection ends; an empty
// one stands for a connection beyond the limit. The count it points to must outlive it.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::atomic<std::size_t>& open)
        : m_open(&open)
    {
        ++open;
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : m_open(std::exchange(other.m_open, nullptr))
    {
    }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept
    {
        std::swap(m_open, other.m_open);
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot()
    {
        if (m_open) --*m_open;
    }

    explicit operator bool() const { return m_open != nullptr; }

private:
    std::atomic<std::size_t>* m_open = nullptr;
};

// Serves requests on one accepted connection until it closes; the connection keeps itself alive
// through its pending operations. The socket's executor must be a strand of its own when the
// server runs on more than one thread. Without a slot, the connection is answered 503 and closed.
void start_session(boost::asio::ip::tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot);

} // namespace brisklane::server
