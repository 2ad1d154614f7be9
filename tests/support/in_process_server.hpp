#pragma once

#include "server/server.hpp"
#include "server/session.hpp"
#include "server/tls.hpp"

#include <cstdint>
#include <memory>
#include <thread>

namespace brisklane::test {

// The speed-test server on a free port of 127.0.0.1, run on a thread of the test itself, for
// settings the command line does not offer: timeouts and rates short enough to test.
class InProcessServer {
public:
    // `settings.pattern` is filled in here. With `tls`, every connection is served over TLS with it.
    explicit InProcessServer(server::ServeSettings settings, server::TlsContext tls = {});
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;
    ~InProcessServer();

    bool started() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }

private:
    std::unique_ptr<platform::MemoryFile> m_pattern;
    std::unique_ptr<server::SpeedServer> m_server;
    std::thread m_thread;
    std::uint16_t m_port = 0;
};

} // namespace brisklane::test
