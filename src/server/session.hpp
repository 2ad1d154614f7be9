#pragma once

#include "server/pacing.hpp"
#include "server/serve_settings.hpp"
#include "server/tls.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace brisklane::server {

// A client's pace each way: like a link's, its two directions are each its own.
struct ClientPaces {
    ClientPace download;
    ClientPace upload;
};

// The connections being served: how many in all, and how many from each client, with each
// client's pace, which lives as long as the client has a connection. Places are taken on the
// accepting strand and given back by the sessions, on any thread.
class ConnectionCount {
public:
    // The clients an address stands for: itself over IPv4, its /64 over IPv6, where one machine
    // is handed a whole /64 and may speak from any address in it.
    using Client = std::array<unsigned char, 8>;
    static Client client_of(const boost::asio::ip::address& address);

    std::size_t open() const { return m_open.load(); }

    // Counts a connection from `client` in, unless `most_per_client` from it are served already.
    bool take(const Client& client, std::size_t most_per_client);
    void give_back(const Client& client);
    // Moves a place taken for `from` to `to`, unless `most_per_client` from `to` are served already.
    bool move(const Client& from, const Client& to, std::size_t most_per_client);
    // The paces shared by the connections of a client that has a place taken; they stay where
    // they are until the client's last place is given back.
    ClientPaces& paces_of(const Client& client);

private:
    struct PerClient {
        std::size_t connections = 0;
        ClientPaces paces;
    };

    std::atomic<std::size_t> m_open { 0 };
    std::mutex m_mutex;
    std::map<Client, PerClient> m_per_client;
};

// A connection's place among those served at once, given back when the connection ends; an empty
// one stands for a connection beyond the limit. The count it points to must outlive it.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    // A place already taken from `count` for `client`.
    ConnectionSlot(ConnectionCount& count, const ConnectionCount::Client& client)
        : m_count(&count)
        , m_client(client)
        , m_paces(&count.paces_of(client))
    {
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : m_count(std::exchange(other.m_count, nullptr))
        , m_client(other.m_client)
        , m_paces(std::exchange(other.m_paces, nullptr))
    {
    }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept
    {
        std::swap(m_count, other.m_count);
        std::swap(m_client, other.m_client);
        std::swap(m_paces, other.m_paces);
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot()
    {
        if (m_count) m_count->give_back(m_client);
    }

    explicit operator bool() const { return m_count != nullptr; }

    // The client the place is counted for.
    const ConnectionCount::Client& client() const { return m_client; }

    // Counts the place for `client` from now on (a client a trusted proxy speaks for), unless that
    // client has its share already; only for a place taken, and between bodies, as the paces move.
    bool move_to(const ConnectionCount::Client& client, std::size_t most_per_client)
    {
        if (client == m_client) return true;
        if (!m_count->move(m_client, client, most_per_client)) return false;
        m_client = client;
        m_paces = &m_count->paces_of(client);
        return true;
    }

    // The paces of the connection's client; only for a place taken.
    ClientPaces& paces() const { return *m_paces; }

private:
    ConnectionCount* m_count = nullptr;
    ConnectionCount::Client m_client {};
    ClientPaces* m_paces = nullptr;
};

// Serves requests on one accepted connection until it closes; the connection keeps itself alive
// through its pending operations. The socket's executor must be a strand of its own when the
// server runs on more than one thread. Without a slot, the connection is answered 503 and closed.
// With `tls`, the connection speaks https after a handshake with that context, and a client that
// speaks plain HTTP to it is answered 400. SIGPIPE must be ignored, as the program does: OpenSSL
// writes to the socket without a way to hold it back.
void start_session(boost::asio::ip::tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot,
    TlsContext tls = {});

} // namespace brisklane::server
