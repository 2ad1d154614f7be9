#include "server/server.hpp"

#include "server/listen_addresses.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brisklane::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint)
{
    return url_host(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

} // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit)
{
    // An eighth, and at least 32: room for the listening sockets, the pattern file, the event
    // loop's own descriptors, and a burst of excess connections being answered 503.
    const auto reserve = std::max<std::uint64_t>(descriptor_limit / 8, 32);
    const auto cap = descriptor_limit > reserve ? descriptor_limit - reserve : 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

ConnectionCount::Client ConnectionCount::client_of(const net::ip::address& address)
{
    const auto v6
        = address.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()) : address.to_v6();
    const auto bytes = v6.to_bytes();
    // An IPv4 address, mapped, is in the last eight bytes whole; an IPv6 one counts by its /64.
    const auto from = v6.is_v4_mapped() ? bytes.begin() + 8 : bytes.begin();
    Client client {};
    std::copy(from, from + 8, client.begin());
    return client;
}

bool ConnectionCount::take(const Client& client, std::size_t most_per_client)
{
    const std::lock_guard lock(m_mutex);
    auto& count = m_per_client[client].connections;
    if (count >= most_per_client) {
        if (count == 0) m_per_client.erase(client);
        return false;
    }
    ++count;
    ++m_open;
    return true;
}

ClientPaces& ConnectionCount::paces_of(const Client& client)
{
    const std::lock_guard lock(m_mutex);
    return m_per_client.at(client).paces;
}

bool ConnectionCount::move(const Client& from, const Client& to, std::size_t most_per_client)
{
    const std::lock_guard lock(m_mutex);
    auto& count = m_per_client[to].connections;
    if (count >= most_per_client) {
        if (count == 0) m_per_client.erase(to);
        return false;
    }
    ++count;
    const auto found = m_per_client.find(from);
    if (found != m_per_client.end() && --found->second.connections == 0) m_per_client.erase(found);
    return true;
}

void ConnectionCount::give_back(const Client& client)
{
    const std::lock_guard lock(m_mutex);
    --m_open;
    const auto found = m_per_client.find(client);
    if (found != m_per_client.end() && --found->second.connections == 0) m_per_client.erase(found);
}

bool accept_failure_waits(const boost::system::error_code& error)
{
    return error == net::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system
        || error == net::error::no_memory || error == net::error::no_buffer_space;
}

SpeedServer::SpeedServer(ServeSettings settings, unsigned threads)
    : m_settings(settings)
    , m_threads(threads)
    , m_io(static_cast<int>(threads))
    , m_strand(net::make_strand(m_io))
    , m_signals(m_strand, SIGINT, SIGTERM)
    , m_reload_signal(m_strand)
{
    m_settings.metrics = &m_metrics;
}

void SpeedServer::use_tls(TlsContext context, std::function<TlsContext()> reload)
{
    m_tls = std::move(context);
    m_reload = std::move(reload);
    if (!m_reload) return;
    // Only a server with something to reload catches SIGHUP; any other ends on it as before.
    m_reload_signal.add(SIGHUP);
    await_reload();
}

SpeedServer::~SpeedServer()
{
    if (!m_reload_link) return;
    const std::lock_guard lock(m_reload_link->mutex);
    m_reload_link->server = nullptr;
}

void SpeedServer::await_reload()
{
    m_reload_signal.async_wait([this](boost::system::error_code error, int) {
        if (error) return;
        if (m_reloading)
            m_reload_again = true;
        else
            start_reload();
        await_reload();
    });
}

// Reading the files may take as long as the file system takes: never on the strand, which has to
// go on accepting and answering SIGTERM meanwhile.
void SpeedServer::start_reload()
{
    m_reloading = true;
    m_reload_again = false;
    if (!m_reload_link) {
        m_reload_link = std::make_shared<ReloadLink>();
        m_reload_link->server = this;
    }
    std::thread([link = m_reload_link, reload = m_reload] {
        auto fresh = reload();
        const std::lock_guard lock(link->mutex);
        if (!link->server) return;
        auto* server = link->server;
        net::post(server->m_strand, [server, fresh = std::move(fresh)]() mutable {
            if (fresh) server->m_tls = std::move(fresh);
            server->m_reloading = false;
            if (server->m_reload_again) server->start_reload();
        });
    }).detach();
}

void SpeedServer::keep_history(std::unique_ptr<HistoryDesk> desk)
{
    m_history = std::move(desk);
    m_history->count_into(m_metrics);
    m_settings.history = m_history.get();
}

Result<std::optional<tcp::endpoint>> SpeedServer::listen(const tcp::endpoint& where, bool v6_only)
{
    tcp::acceptor acceptor(m_strand);
    boost::system::error_code error;
    acceptor.open(where.protocol(), error);
    if (error == net::error::address_family_not_supported) return std::optional<tcp::endpoint> {};
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && where.address().is_v6()) acceptor.set_option(net::ip::v6_only(v6_only), error);
    if (!error) acceptor.bind(where, error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) return fail("cannot listen on " + endpoint_text(where) + ": " + error.message());
    const auto bound = acceptor.local_endpoint(error);
    if (error) return fail("cannot listen on " + endpoint_text(where) + ": " + error.message());
    m_acceptors.push_back(std::move(acceptor));
    accept(m_acceptors.back());
    return std::optional<tcp::endpoint> { bound };
}

void SpeedServer::accept(tcp::acceptor& acceptor)
{
    // With several threads each connection gets a strand of its own, so that its timer and its
    // transfer never run at the same time on two threads; one thread needs no such guard.
    const auto connection_executor = m_threads > 1 ? net::any_io_executor(net::make_strand(m_io))
                                                   : net::any_io_executor(m_io.get_executor());
    acceptor.async_accept(
        connection_executor, [this, &acceptor](boost::system::error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (!error) {
                serve(std::move(socket));
            } else if (accept_failure_waits(error)) {
                // Out of descriptors or memory: retrying at once would spin; give the connections that
                // end meanwhile a moment to hand some back.
                auto pause = std::make_shared<net::steady_timer>(m_strand, std::chrono::milliseconds(100));
                pause->async_wait([this, &acceptor, pause](boost::system::error_code) {
                    if (acceptor.is_open()) accept(acceptor);
                });
                return;
            }
            accept(acceptor);
        });
}

void SpeedServer::serve(tcp::socket socket)
{
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error).address();
    if (error) return;
    const auto client = ConnectionCount::client_of(peer);
    // A proxy's connections are many clients' until its headers say whose: each request moves its
    // place to the client it names, and the share is held there.
    const auto share = m_settings.trusted_proxies.contains(peer) ? m_settings.max_connections
                                                                 : m_settings.max_connections_per_client;
    ConnectionSlot slot;
    // Only this strand takes slots, so the count cannot pass the cap between the two.
    if (m_count.open() < m_settings.max_connections) {
        // One client holding many connections is closed beyond its share at once, unread: an
        // answer would cost the descriptors that the share is there to keep for everyone else.
        if (!m_count.take(client, share)) return m_metrics.refuse(Refusal::ClientCap);
        slot = ConnectionSlot(m_count, client);
    }
    if (!m_tls) return start_session(std::move(socket), m_settings, std::move(slot));
    // Over TLS no answer can be read before a handshake, and the handshake is the costly part: the
    // key exchange. The cap is there to bound that cost, so a connection beyond it is closed at
    // once, unread. TLS has no alert that means
    // "busy, come back"; any alert we could send would name a fault in the client's hello or in
    // our certificate that is not there, while a closed connection says only what is true: this
    // server did not take it.
    if (!slot) {
        m_metrics.refuse(Refusal::Cap);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    start_session(std::move(socket), m_settings, std::move(slot), m_tls);
}

void SpeedServer::run()
{
    m_signals.async_wait([this](boost::system::error_code error, int) {
        if (!error) stop();
    });
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < m_threads; ++i)
        helpers.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (auto& helper : helpers)
        helper.join();
}

void SpeedServer::stop()
{
    net::dispatch(m_strand, [this] {
        boost::system::error_code ignored;
        for (auto& acceptor : m_acceptors)
            acceptor.close(ignored);
        m_reload_signal.cancel(ignored);
        m_io.stop();
    });
}

} // namespace brisklane::server
