/*
 * Speaks HTTP over a plain blocking socket and keeps the bytes that have arrived but are not yet
 * used in one buffer. Reading whole responses, counting body bytes and waiting for the close all
 * go through fill, which adds one read to that buffer under a deadline. read_some bypasses the
 * buffer and takes bytes straight from the socket.
 */
#include "support/raw_connection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklane::test {

using Clock = std::chrono::steady_clock;

// A failed bind or a malformed `source` returns early and leaves connected() false. The source
// port stays 0, so the system picks one.
RawConnection::RawConnection(std::uint16_t port, const char* source)
    : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (source) {
        sockaddr_in from {};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1) return;
        // NOLINTNEXTLINE: the sockets API takes the generic address type.
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE: the sockets API takes the generic address type.
    m_connected = connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection()
{
    close(m_fd);
}

bool RawConnection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process. A partial send is continued from where it stopped.
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// One deadline covers head and body together. Bytes beyond this response stay in the buffer for
// the next call, so several responses can be read in turn from one connection.
std::optional<Response> RawConnection::receive(bool head_only, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    std::size_t head_end = std::string::npos;
    while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill(end)) return std::nullopt;
    Response response;
    const std::string head = m_pending.substr(0, head_end);
    m_pending.erase(0, head_end + 4);
    // For "HTTP/1.1 200 OK" the number starts after the first space, and atoi stops at the next
    // one, giving 200.
    response.status = std::atoi(head.c_str() + head.find(' ') + 1);
    // `line` stands on the "\r\n" before each header, hence the + 2. The last header has none
    // after it, as the head was cut before the blank line.
    for (std::size_t line = head.find("\r\n"); line != std::string::npos;) {
        const auto next = head.find("\r\n", line + 2);
        const auto text
            = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        const auto colon = text.find(':');
        std::string name = text.substr(0, colon);
        std::transform(
            name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        response.headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
        line = next;
    }
    // Answers to HEAD and status 204 carry no body, whatever length they announce.
    const auto length = head_only || response.status == 204
        ? 0
        : std::stoull(response.headers.count("content-length") ? response.headers["content-length"] : "0");
    while (m_pending.size() < length)
        if (!fill(end)) return std::nullopt;
    response.body = m_pending.substr(0, length);
    m_pending.erase(0, length);
    return response;
}

std::uint64_t RawConnection::read_some(std::uint64_t bytes)
{
    std::array<char, 65536> buffer {};
    const auto got = recv(m_fd, buffer.data(), std::min<std::uint64_t>(bytes, buffer.size()), 0);
    return got > 0 ? static_cast<std::uint64_t>(got) : 0;
}

std::uint64_t RawConnection::next_body_bytes()
{
    for (;;) {
        if (!fill(Clock::now() + std::chrono::seconds(30))) return 0;
        if (!m_head_dropped) {
            const auto head_end = m_pending.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            m_pending.erase(0, head_end + 4);
            m_head_dropped = true;
        }
        // A read that brought only the head leaves nothing here; the loop then waits again,
        // because 0 is reserved for "nothing came".
        const auto got = m_pending.size();
        m_pending.clear();
        if (got > 0) return got;
    }
}

bool RawConnection::quiet_for(std::chrono::milliseconds span)
{
    pollfd fd { m_fd, POLLIN, 0 };
    // A close by the server also makes the socket readable, so it counts as not quiet.
    return m_pending.empty() && poll(&fd, 1, static_cast<int>(span.count())) == 0;
}

bool RawConnection::closed_within(std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (fill(end)) { }
    // fill also returns false at the deadline; only this flag tells a close from a timeout.
    return m_closed;
}

// Does one read at most. Less than a whole millisecond left counts as expired. Only an end or
// error of the connection sets m_closed.
bool RawConnection::fill(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd fd { m_fd, POLLIN, 0 };
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    std::array<char, 65536> buffer {};
    const ssize_t got = recv(m_fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
        m_closed = true;
        return false;
    }
    m_pending.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

} // namespace brisklane::test
