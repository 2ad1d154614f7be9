#pragma once

#include "server/serve_settings.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <utility>

namespace brisklane::server {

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
