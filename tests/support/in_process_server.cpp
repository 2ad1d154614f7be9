/*
 * Runs a SpeedServer on a loopback port in its own thread for the lifetime of the object. The
 * thread starts only once listening has succeeded; an earlier failure is recorded as a test
 * failure and leaves no thread, which the destructor checks.
 */
#include "support/in_process_server.hpp"

#include "platform/interrupts.hpp"
#include "server/pattern.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

namespace brisklane::test {

InProcessServer::InProcessServer(server::ServeSettings settings, server::TlsContext tls)
{
    // As the program does: a client that goes away mid-answer must not end the tests.
    platform::ignore_broken_pipes();
    auto pattern = server::make_pattern_file();
    if (!pattern) {
        ADD_FAILURE() << pattern.error();
        return;
    }
    m_pattern = std::make_unique<platform::MemoryFile>(std::move(*pattern));
    settings.pattern = m_pattern.get();
    // Must be read before tls is moved from below.
    settings.https = tls != nullptr;
    m_server = std::make_unique<server::SpeedServer>(settings, 1);
    if (tls) m_server->use_tls(std::move(tls), {});
    // Port 0 lets the system pick a free one.
    const auto bound = m_server->listen({ boost::asio::ip::address_v4::loopback(), 0 }, false);
    if (!bound || !*bound) {
        ADD_FAILURE() << "the in-process server cannot listen: " << (bound ? "no IPv4" : bound.error());
        return;
    }
    m_port = (*bound)->port();
    m_thread = std::thread([this] { m_server->run(); });
}

InProcessServer::~InProcessServer()
{
    if (!m_thread.joinable()) return;
    m_server->stop();
    m_thread.join();
}

} // namespace brisklane::test
