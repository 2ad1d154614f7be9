#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brisklane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server received for one request.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version; // "HTTP/1.1"
    Headers headers; // names as sent on the wire
    std::uint64_t body_bytes = 0;
    // The body's first 4 KiB, for a test that reads the small body a client sent; no more, as a
    // test's uploads would otherwise hold on to much of what they sent.
    std::string body_start;
    int connection = 0; // 1 for the first accepted connection, and so on
    std::chrono::steady_clock::time_point received_at; // when the head had arrived

    // The first value of a header, names matched without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
    int status = 200;
    Headers headers;
    std::chrono::milliseconds head_delay { 0 }; // before the head goes out
    std::string body; // sent with its content-length unless `body_bytes` is set
    // A generated body of this many bytes instead of `body`; with `endless` the server sends until
    // the client goes away (the announced length is then far beyond any test).
    std::optional<std::uint64_t> body_bytes;
    bool endless = false;
    // Announce the full length but close the connection after this many bytes.
    std::optional<std::uint64_t> break_after;
    // A slow body: `chunk_bytes` at a time with this pause in between.
    std::chrono::milliseconds chunk_delay { 0 };
    std::size_t chunk_bytes = 16'384;
    bool close = false; // "connection: close" and close after the answer
    // A peer that does not speak HTTP: these bytes go out as they are, in place of the answer
    // above, and then the connection ends as `raw_end` says.
    std::optional<std::string> raw;
    enum class End { Close, Reset, Stall } raw_end = End::Close;
};

// Which loopback address a server listens on; each server listens on that one alone.
enum class Loopback {
    V4, // 127.0.0.1
    V6, // ::1
};

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

// A listening socket on the loopback address with an ephemeral port; throws when the address
// cannot be bound (a machine without IPv6 on its loopback).
Listener listen_on_loopback(Loopback loopback);

// A receiver that takes request bodies in slowly, as the far end of a slow link would: a small
// receive buffer, so that the sender's window closes, and small reads with a pause between them.
struct SlowReceiver {
    int receive_buffer_bytes = 8'192; // asked for; the kernel grants about twice as much
    std::size_t read_bytes = 4'096;
    std::chrono::milliseconds pause { 5 };
};

// An HTTP/1.1 server on 127.0.0.1 (or ::1) with an ephemeral port, for tests and benchmarks. Each request
// is answered by the next scripted reply, or by the handler when the script is empty (a bare 200
// when there is no handler). Connections are kept alive, so tests can see reuse.
class TestServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Throws when the address cannot be bound (a machine without IPv6 on its loopback).
    explicit TestServer(Loopback loopback = Loopback::V4);
    explicit TestServer(SlowReceiver slow);
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by `path`.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    void script(std::vector<Reply> replies);
    void set_handler(Handler handler);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] int connections_accepted() const;
    // Waits until at least `count` requests have been recorded in full (body included).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until `count` connections have been closed by either side.
    bool wait_for_closed_connections(int count, std::chrono::milliseconds limit) const;

    // Only for a slow receiver: the receive buffer each connection got, and the request body
    // bytes read from every connection by the moment `at`.
    [[nodiscard]] std::uint64_t receive_buffer_bytes() const { return m_receive_buffer_bytes; }
    [[nodiscard]] std::uint64_t body_bytes_read_by(std::chrono::steady_clock::time_point at) const;

private:
    void start();
    void accept_loop();
    void serve(int fd, int connection);
    Reply next_reply(const RecordedRequest& request);
    bool pause(std::chrono::milliseconds span);
    bool body_read(std::size_t bytes);

    std::optional<SlowReceiver> m_slow;
    std::uint64_t m_receive_buffer_bytes = 0;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    Loopback m_loopback = Loopback::V4;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::deque<Reply> m_script;
    Handler m_handler;
    std::vector<RecordedRequest> m_requests;
    // Running total of body bytes read, with when; kept only for a slow receiver.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> m_body_reads;
    std::vector<int> m_open_fds;
    int m_accepted = 0;
    int m_closed = 0;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// A port on 127.0.0.1 that refuses connections: bound, so that nobody else can take it, but not
// listening. A port that was merely free a moment ago could have been taken since.
class RefusingPort {
public:
    RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort();

    // "http://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A TLS server with a self-signed certificate, made at run time with the openssl program; it
// exists to prove that certificates are checked. `available()` is false when openssl is missing.
class SelfSignedTlsServer {
public:
    SelfSignedTlsServer();
    SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
    SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;
    ~SelfSignedTlsServer();

    [[nodiscard]] bool available() const { return m_pid > 0 && m_port != 0; }
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const std::string& problem() const { return m_problem; }

private:
    std::filesystem::path m_dir;
    int m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_problem;
};

} // namespace brisklane::test
