#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisklane::test {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string {} : found->second;
    }
};

// One TCP connection to a server on 127.0.0.1, spoken to in raw bytes so that tests can send what
// no well-behaved client would. Reads a response by its content-length only: every answer of the
// server has one.
class RawConnection {
public:
    // From `source`, another IPv4 loopback address such as "127.0.0.2", to be another client.
    explicit RawConnection(std::uint16_t port, const char* source = nullptr);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return m_connected; }

    // False once the server no longer takes bytes (it closed or reset the connection).
    bool send(std::string_view bytes);

    // Reads one response; for the answer to HEAD the announced length is not read.
    std::optional<Response> receive(
        bool head_only = false, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Reads and drops up to `bytes` bytes; the count read.
    std::uint64_t read_some(std::uint64_t bytes);

    // The count of a response's body bytes that arrive next, read as they come so that a test can
    // see when each part came; the head is dropped unread. 0 when nothing comes for 30 s.
    std::uint64_t next_body_bytes();

    // True when nothing arrives for `span`: for what must not happen yet.
    bool quiet_for(std::chrono::milliseconds span);

    // True when the server closes the connection within `limit`; what it sends first is dropped.
    bool closed_within(std::chrono::milliseconds limit);

private:
    bool fill(std::chrono::steady_clock::time_point end);

    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
    bool m_head_dropped = false;
    std::string m_pending;
};

} // namespace brisklane::test
