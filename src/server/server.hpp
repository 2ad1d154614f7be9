#pragma once

#include "engine/result.hpp"
#include "server/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <list>
#include <optional>

namespace brisklane::server {

// The listening sockets and the threads that serve every connection, until SIGINT or SIGTERM.
class SpeedServer {
public:
    SpeedServer(ServeSettings settings, unsigned threads);

    // Listens on `where`; gives the address actually bound (with the port chosen when 0 was
    // asked), or nothing when the host has no support for the address's family at all.
    Result<std::optional<boost::asio::ip::tcp::endpoint>> listen(
        const boost::asio::ip::tcp::endpoint& where, bool v6_only);

    // Serves until a SIGINT or SIGTERM arrives; then stops accepting and returns at once,
    // dropping the transfers in progress.
    void run();

private:
    void accept(boost::asio::ip::tcp::acceptor& acceptor);

    ServeSettings m_settings;
    unsigned m_threads;
    boost::asio::io_context m_io;
    // The acceptors and the signal handler share one strand, so that stopping never races an accept.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::signal_set m_signals;
    std::list<boost::asio::ip::tcp::acceptor> m_acceptors;
};

} // namespace brisklane::server
