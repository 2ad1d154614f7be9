#include "support/test_proxy.hpp"

#include "support/test_server.hpp"

#include <array>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklane::test {

namespace {

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// "host:port" or "[v6]:port", as a CONNECT target or the authority of an absolute URL.
int connect_to(std::string_view authority)
{
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(authority.substr(0, colon));
    const std::string port(authority.substr(colon + 1));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (const addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd >= 0 && ::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// The authority a request line names: the CONNECT target, or the host of an absolute URL.
std::string_view authority_of(std::string_view method, std::string_view target)
{
    if (method == "CONNECT") return target;
    constexpr std::string_view scheme = "http://";
    if (!target.starts_with(scheme)) return {};
    target.remove_prefix(scheme.size());
    return target.substr(0, target.find('/'));
}

// Copies bytes both ways until either side closes.
void relay(int a, int b)
{
    std::array<pollfd, 2> fds { { { a, POLLIN, 0 }, { b, POLLIN, 0 } } };
    std::array<char, 65'536> chunk {};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::recv(fds[i].fd, chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            if (!send_all(fds[1 - i].fd, std::string_view(chunk.data(), static_cast<std::size_t>(got))))
                return;
        }
    }
}

} // namespace

TestProxy::TestProxy()
{
    const Listener listener = listen_on_loopback(Loopback::V4);
    m_listener = listener.fd;
    m_port = listener.port;
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestProxy::~TestProxy()
{
    {
        const std::scoped_lock lock(m_mutex);
        m_stopping = true;
        for (const int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    for (auto& thread : m_threads)
        thread.join();
    for (const int fd : m_open_fds)
        ::close(fd);
}

std::string TestProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> TestProxy::request_lines() const
{
    const std::scoped_lock lock(m_mutex);
    return m_lines;
}

void TestProxy::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::scoped_lock lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_open_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void TestProxy::serve(int client)
{
    const int origin = pass_on(client);
    // Shut down, not closed: the numbers stay taken until the destructor, which may still touch
    // them, has closed them.
    ::shutdown(client, SHUT_RDWR);
    if (origin >= 0) ::shutdown(origin, SHUT_RDWR);
}

int TestProxy::pass_on(int client)
{
    std::string head;
    std::array<char, 16'384> chunk {};
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        head.append(chunk.data(), static_cast<std::size_t>(got));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto first_space = line.find(' ');
    const auto second_space = line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return -1;
    const std::string_view method = std::string_view(line).substr(0, first_space);
    const std::string_view target
        = std::string_view(line).substr(first_space + 1, second_space - first_space - 1);
    {
        const std::scoped_lock lock(m_mutex);
        m_lines.push_back(line);
    }

    const int origin = connect_to(authority_of(method, target));
    if (origin < 0) {
        (void)send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        return -1;
    }
    {
        const std::scoped_lock lock(m_mutex);
        m_open_fds.push_back(origin);
    }
    bool started = false;
    if (method == "CONNECT") {
        // Whatever came after the CONNECT head already belongs to the tunnel.
        started = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
            && send_all(origin, std::string_view(head).substr(head.find("\r\n\r\n") + 4));
    } else {
        started = send_all(origin, head);
    }
    if (started) relay(client, origin);
    return origin;
}

} // namespace brisklane::test
