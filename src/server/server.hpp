#pragma once

#include "base/result.hpp"
#include "server/history_desk.hpp"
#include "server/server_metrics.hpp"
#include "server/session.hpp"
#include "server/tls.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace brisklane::server {

// How many connections to serve at once with `descriptor_limit` descriptors: the rest are kept for
// the server's own files and for answering the connections beyond with 503.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// Whether a failed accept has to wait before the next: retried at once, a lack of descriptors
// or memory would spin the thread until some are handed back.
bool accept_failure_waits(const boost::system::error_code& error);

// The listening sockets and the threads that serve every connection, until SIGINT or SIGTERM.
class SpeedServer {
public:
    SpeedServer(ServeSettings settings, unsigned threads);
    SpeedServer(const SpeedServer&) = delete;
    SpeedServer& operator=(const SpeedServer&) = delete;
    ~SpeedServer();

    // Listens on `where`; gives the address actually bound (with the port chosen when 0 was
    // asked), or nothing when the host has no support for the address's family at all.
    Result<std::optional<boost::asio::ip::tcp::endpoint>> listen(
        const boost::asio::ip::tcp::endpoint& where, bool v6_only);

    // Serves every connection accepted from now on over TLS with `context`. With `reload` set, a
    // SIGHUP calls it, on a thread of its own, for a new context that new connections get; those
    // already open keep theirs. When it gives none, the context stays as it was. SIGHUPs while it
    // runs make one more call after it.
    void use_tls(TlsContext context, std::function<TlsContext()> reload);

    // Takes results and answers the history's readers with `desk` from now on.
    void keep_history(std::unique_ptr<HistoryDesk> desk);

    // Serves until a SIGINT or SIGTERM arrives or `stop` is called; then stops accepting and
    // returns at once, dropping the transfers in progress.
    void run();

    // Ends `run`; may be called from any thread.
    void stop();

private:
    void accept(boost::asio::ip::tcp::acceptor& acceptor);
    // Hands an accepted connection its session, or refuses it when the cap is reached.
    void serve(boost::asio::ip::tcp::socket socket);
    void await_reload();
    void start_reload();

    // Before the settings that point to them, and before every connection that bumps them.
    ServerMetrics m_metrics;
    ServeSettings m_settings;
    unsigned m_threads;
    // Connections being served; before the context, so that it outlives every connection's slot.
    ConnectionCount m_count;
    boost::asio::io_context m_io;
    // The acceptors and the signal handler share one strand, so that stopping never races an accept.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::signal_set m_signals;
    std::list<boost::asio::ip::tcp::acceptor> m_acceptors;
    // Read and replaced only on the strand.
    TlsContext m_tls;
    std::function<TlsContext()> m_reload;
    boost::asio::signal_set m_reload_signal;
    // Whether a reload runs, and whether a SIGHUP came meanwhile; both only on the strand.
    bool m_reloading = false;
    bool m_reload_again = false;
    // What the reloading thread shares with the server: the server may be gone before the thread
    // is done, when it waits on a slow file system at exit.
    struct ReloadLink {
        std::mutex mutex;
        SpeedServer* server = nullptr;
    };
    std::shared_ptr<ReloadLink> m_reload_link;
    // After the context: its thread holds sessions waiting for answers, which must go before the
    // context their sockets belong to.
    std::unique_ptr<HistoryDesk> m_history;
};

} // namespace brisklane::server
