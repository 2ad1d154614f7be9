#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisklane::test {

// A forward HTTP proxy on 127.0.0.1 with an ephemeral port. CONNECT opens a tunnel; a request in
// absolute form goes on to its origin unchanged (servers accept that form). Either way the rest of
// the connection is relayed byte for byte to the same origin. It records the first request line
// of every connection, which is all a test needs to see that a client went through it.
class TestProxy {
public:
    TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;
    ~TestProxy();

    // "http://127.0.0.1:<port>", the form the proxy variables take.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::vector<std::string> request_lines() const;

private:
    void accept_loop();
    void serve(int client);
    // Returns the origin's connection once the relay has ended, or -1 when there was none.
    int pass_on(int client);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::string> m_lines;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

} // namespace brisklane::test
