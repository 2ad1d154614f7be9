#include "support/test_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brisklane::test {

namespace {

bool iequal(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool send_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string reason_for(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// How a connection takes request bodies in: by default as fast as they come; a slow receiver
// reads at most `read_bytes` at a time and is told of every read, after which it may pause.
struct BodyPace {
    std::size_t read_bytes = 0;
    std::function<bool(std::size_t)> after_read; // false: stop reading
};

// Reads a request head and body from a connection; keeps bytes that belong to the next request.
class Connection {
public:
    explicit Connection(int fd, BodyPace pace = {})
        : m_fd(fd)
        , m_pace(std::move(pace))
    {
    }

    // False when the peer closed or the socket failed before a whole request arrived.
    bool read_request(RecordedRequest& request)
    {
        std::size_t end = std::string::npos;
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        request.received_at = std::chrono::steady_clock::now();
        const std::string head = m_pending.substr(0, end);
        m_pending.erase(0, end + 4);

        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = std::string_view(head).substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto last_space = request_line.rfind(' ');
        if (first_space == std::string_view::npos || last_space == first_space) return false;
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
        request.version = request_line.substr(last_space + 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line = std::string_view(head).substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(
                std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }

        std::uint64_t length = 0;
        if (const auto declared = request.header("content-length")) length = std::stoull(*declared);
        // A chunked body is not something this program sends; the test sees the header and fails.
        if (request.header("transfer-encoding")) return false;
        std::uint64_t taken = std::min<std::uint64_t>(length, m_pending.size());
        const auto keep = [&request](const char* bytes, std::size_t size) {
            constexpr std::size_t kept_bytes = 4096;
            const auto room = kept_bytes - std::min(kept_bytes, request.body_start.size());
            request.body_start.append(bytes, std::min(size, room));
        };
        keep(m_pending.data(), static_cast<std::size_t>(taken));
        m_pending.erase(0, static_cast<std::size_t>(taken));
        const auto paced = [this, &request, &taken](std::size_t got) {
            if (!m_pace.after_read || got == 0 || m_pace.after_read(got)) return true;
            request.body_bytes = taken;
            return false;
        };
        if (!paced(static_cast<std::size_t>(taken))) return false;
        std::array<char, 262'144> sink {};
        const std::size_t most
            = m_pace.read_bytes > 0 ? std::min(m_pace.read_bytes, sink.size()) : sink.size();
        while (taken < length) {
            const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(most, length - taken));
            const ssize_t got = ::recv(m_fd, sink.data(), ask, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                request.body_bytes = taken;
                return false;
            }
            taken += static_cast<std::uint64_t>(got);
            keep(sink.data(), static_cast<std::size_t>(got));
            if (!paced(static_cast<std::size_t>(got))) return false;
        }
        request.body_bytes = taken;
        return true;
    }

private:
    bool fill()
    {
        std::array<char, 16'384> chunk {};
        for (;;) {
            const ssize_t got = ::recv(m_fd, chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            m_pending.append(chunk.data(), static_cast<std::size_t>(got));
            return true;
        }
    }

    int m_fd;
    BodyPace m_pace;
    std::string m_pending;
};

// Binds to an ephemeral port on the loopback address and gives its number.
std::uint16_t bind_loopback(int fd, Loopback loopback = Loopback::V4)
{
    const bool v6 = loopback == Loopback::V6;
    sockaddr_storage address {};
    socklen_t length = 0;
    if (v6) {
        auto& v6_address = reinterpret_cast<sockaddr_in6&>(address);
        v6_address.sin6_family = AF_INET6;
        v6_address.sin6_addr = in6addr_loopback;
        length = sizeof v6_address;
    } else {
        auto& v4_address = reinterpret_cast<sockaddr_in&>(address);
        v4_address.sin_family = AF_INET;
        v4_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4_address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error("bind failed");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

std::string loopback_url(std::uint16_t port, std::string_view path, Loopback loopback = Loopback::V4)
{
    const char* origin = loopback == Loopback::V6 ? "http://[::1]:" : "http://127.0.0.1:";
    return origin + std::to_string(port) + std::string(path);
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequal(key, name)) return value;
    return std::nullopt;
}

Listener listen_on_loopback(Loopback loopback)
{
    const int fd = ::socket(loopback == Loopback::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    std::uint16_t port = 0;
    try {
        port = bind_loopback(fd, loopback);
    } catch (const std::runtime_error&) {
        ::close(fd);
        throw;
    }
    if (::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed");
    }
    return { fd, port };
}

TestServer::TestServer(Loopback loopback)
    : m_loopback(loopback)
{
    start();
}

TestServer::TestServer(SlowReceiver slow)
    : m_slow(slow)
{
    start();
}

void TestServer::start()
{
    m_listener = ::socket(m_loopback == Loopback::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("socket failed");
    if (m_slow) {
        // Set before listening, so that every accepted connection inherits it and offers a window
        // that fits it from its first segment.
        const int asked = m_slow->receive_buffer_bytes;
        int granted = 0;
        socklen_t size = sizeof granted;
        if (::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0
            || ::getsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0)
            throw std::runtime_error("receive buffer not set");
        m_receive_buffer_bytes = static_cast<std::uint64_t>(granted);
    }
    m_port = bind_loopback(m_listener, m_loopback);
    if (::listen(m_listener, 64) != 0) throw std::runtime_error("listen failed");
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer()
{
    {
        const std::scoped_lock lock(m_mutex);
        m_stopping = true;
        for (const int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    // The acceptor is gone, so the list of connection threads no longer grows.
    for (auto& thread : m_threads)
        thread.join();
}

std::string TestServer::url(std::string_view path) const
{
    return loopback_url(m_port, path, m_loopback);
}

void TestServer::script(std::vector<Reply> replies)
{
    const std::scoped_lock lock(m_mutex);
    for (auto& reply : replies)
        m_script.push_back(std::move(reply));
}

void TestServer::set_handler(Handler handler)
{
    const std::scoped_lock lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const
{
    const std::scoped_lock lock(m_mutex);
    return m_requests;
}

int TestServer::connections_accepted() const
{
    const std::scoped_lock lock(m_mutex);
    return m_accepted;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

bool TestServer::wait_for_closed_connections(int count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_closed >= count; });
}

std::uint64_t TestServer::body_bytes_read_by(std::chrono::steady_clock::time_point at) const
{
    const std::scoped_lock lock(m_mutex);
    const auto after
        = std::ranges::upper_bound(m_body_reads, at, {}, [](const auto& read) { return read.first; });
    return after == m_body_reads.begin() ? 0 : std::prev(after)->second;
}

bool TestServer::body_read(std::size_t bytes)
{
    {
        const std::scoped_lock lock(m_mutex);
        const std::uint64_t before = m_body_reads.empty() ? 0 : m_body_reads.back().second;
        m_body_reads.emplace_back(std::chrono::steady_clock::now(), before + bytes);
    }
    return pause(m_slow->pause);
}

void TestServer::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::scoped_lock lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        const int connection = ++m_accepted;
        m_open_fds.push_back(fd);
        m_threads.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

Reply TestServer::next_reply(const RecordedRequest& request)
{
    Handler handler;
    {
        const std::scoped_lock lock(m_mutex);
        if (!m_script.empty()) {
            Reply reply = std::move(m_script.front());
            m_script.pop_front();
            return reply;
        }
        handler = m_handler;
    }
    return handler ? handler(request) : Reply {};
}

bool TestServer::pause(std::chrono::milliseconds span)
{
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, span, [this] { return m_stopping; });
}

void TestServer::serve(int fd, int connection)
{
    BodyPace pace;
    if (m_slow) pace = { m_slow->read_bytes, [this](std::size_t bytes) { return body_read(bytes); } };
    Connection reader(fd, std::move(pace));
    static const std::string pattern = [] {
        std::string bytes(262'144, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        return bytes;
    }();

    for (;;) {
        RecordedRequest request;
        request.connection = connection;
        const bool whole = reader.read_request(request);
        if (!whole) {
            if (!request.method.empty()) {
                const std::scoped_lock lock(m_mutex);
                m_requests.push_back(request);
            }
            break;
        }
        {
            const std::scoped_lock lock(m_mutex);
            m_requests.push_back(request);
        }
        m_changed.notify_all();

        const Reply reply = next_reply(request);
        if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) break;
        if (reply.raw) {
            send_all(fd, reply.raw->data(), reply.raw->size());
            if (reply.raw_end == Reply::End::Stall) {
                // Until the test ends: the client must give up or stop on its own.
                while (pause(std::chrono::hours(1))) { }
            } else if (reply.raw_end == Reply::End::Reset) {
                // A zero linger turns the close into a reset.
                const linger abort_on_close { 1, 0 };
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            }
            break;
        }

        const std::uint64_t length
            = reply.endless ? (std::uint64_t { 1 } << 50) : reply.body_bytes.value_or(reply.body.size());
        std::string head
            = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        const bool bodiless = reply.status == 204 || reply.status == 304 || request.method == "HEAD";
        if (!bodiless) head += "content-length: " + std::to_string(length) + "\r\n";
        if (reply.close) head += "connection: close\r\n";
        head += "\r\n";
        if (!send_all(fd, head.data(), head.size())) break;
        if (bodiless) {
            if (reply.close) break;
            continue;
        }

        const std::uint64_t to_send = std::min(length, reply.break_after.value_or(length));
        std::uint64_t sent = 0;
        bool ok = true;
        const bool generated = reply.body_bytes.has_value() || reply.endless;
        const std::size_t piece = reply.chunk_delay.count() > 0 ? reply.chunk_bytes : pattern.size();
        while (ok && sent < to_send) {
            const auto now = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to_send - sent));
            const char* data = generated ? pattern.data() + sent % 26 : reply.body.data() + sent;
            const std::size_t fitting = generated ? std::min(now, pattern.size() - 26) : now;
            ok = send_all(fd, data, fitting);
            sent += fitting;
            if (ok && reply.chunk_delay.count() > 0 && sent < to_send) ok = pause(reply.chunk_delay);
        }
        if (!ok || sent < length || reply.close) break;
    }

    const std::scoped_lock lock(m_mutex);
    std::erase(m_open_fds, fd);
    ::close(fd);
    ++m_closed;
    m_changed.notify_all();
}

RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket failed");
    m_port = bind_loopback(m_fd);
}

RefusingPort::~RefusingPort()
{
    ::close(m_fd);
}

std::string RefusingPort::url(std::string_view path) const
{
    return loopback_url(m_port, path);
}

SelfSignedTlsServer::SelfSignedTlsServer()
{
    std::string name = (std::filesystem::temp_directory_path() / "brisklane-tls-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        m_problem = "no temporary directory";
        return;
    }
    m_dir = name;
    const std::string key = (m_dir / "key.pem").string();
    const std::string cert = (m_dir / "cert.pem").string();
    const std::string log = (m_dir / "server.log").string();
    const std::string make
        = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '"
        + key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        m_problem = "the openssl program is not available";
        return;
    }

    // The server's output goes to a file: a pipe closed by us would kill it on its next line.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args
        = { "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www" };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_problem = "openssl s_server could not start";
        return;
    }
    m_pid = pid;

    // s_server names its port on a line "ACCEPT 127.0.0.1:<port>" once it listens.
    constexpr std::string_view marker = "ACCEPT 127.0.0.1:";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_port == 0 && std::chrono::steady_clock::now() < give_up) {
        std::string seen;
        if (std::FILE* file = std::fopen(log.c_str(), "r")) {
            std::array<char, 512> chunk {};
            const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
            std::fclose(file);
            seen.assign(chunk.data(), got);
        }
        const auto at = seen.find(marker);
        const auto line_end = at == std::string::npos ? at : seen.find('\n', at);
        if (line_end == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const std::size_t digits = at + marker.size();
        m_port = static_cast<std::uint16_t>(std::stoi(seen.substr(digits, line_end - digits)));
    }
    if (m_port == 0) m_problem = "openssl s_server did not report its port";
}

SelfSignedTlsServer::~SelfSignedTlsServer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

std::string SelfSignedTlsServer::url() const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + "/";
}

} // namespace brisklane::test
