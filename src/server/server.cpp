#include "server/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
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
    const auto address = endpoint.address().to_string();
    const auto host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return host + ":" + std::to_string(endpoint.port());
}

} // namespace

SpeedServer::SpeedServer(ServeSettings settings, unsigned threads)
    : m_settings(settings)
    , m_threads(threads)
    , m_io(static_cast<int>(threads))
    , m_strand(net::make_strand(m_io))
    , m_signals(m_strand, SIGINT, SIGTERM)
{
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
                start_session(std::move(socket), m_settings);
            } else if (error == net::error::no_descriptors || error == net::error::no_memory
                || error == net::error::no_buffer_space) {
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

void SpeedServer::run()
{
    m_signals.async_wait([this](boost::system::error_code error, int) {
        if (error) return;
        for (auto& acceptor : m_acceptors) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
        }
        m_io.stop();
    });
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < m_threads; ++i)
        helpers.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (auto& helper : helpers)
        helper.join();
}

} // namespace brisklane::server
