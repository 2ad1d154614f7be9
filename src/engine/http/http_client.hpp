#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklane::engine {

// The largest single read of a response body, and the size of the caller's read buffer.
inline constexpr std::size_t max_body_read = 65'536;
using BodyBuffer = std::span<std::byte, max_body_read>;

enum class Method {
    Get,
    Post,
};

// A request body pulled by the client while it sends; the announced length is fixed up front.
// It may be pulled from a thread of the client's own. A failure aborts the request; the attempt
// loop then decides between "Cancelled" and "Phase duration reached" from the flag and the clock.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Writes at most `buffer.size()` bytes; 0 means the body is complete.
    virtual Result<std::size_t> pull(std::span<std::byte> buffer) = 0;
    // Called at most once, when the phase deadline cuts the request before its answer and the
    // platform can tell how much of the body the peer had acknowledged by then. What was pulled
    // but still sat in the client's or the kernel's buffers never crossed the link.
    virtual void cut_short(std::uint64_t acknowledged_bytes) { (void)acknowledged_bytes; }
};

// One attempt's request, built afresh for every attempt.
struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
    std::unique_ptr<BodySource> body; // uploads only
    std::uint64_t body_size = 0; // the announced content-length of `body`
    // Download and upload requests get the time left to the phase deadline (at least 1 ms) as
    // their own timeout; latency probes keep the client's overall timeout.
    bool timed = false;
};

using RequestForm = std::function<Request()>;

// Work that rides along with the client's transfers: it runs on the worker thread before every
// round of socket work that a send or a body read does, never from inside libcurl. It may start
// and release side requests, but never sends or reads through the client itself.
using DriveHook = std::function<void()>;

struct ClientState;
struct ResponseState;

// One client per run, used only from the worker thread; it keeps the connection open between
// requests. Move-only.
class HttpClient {
public:
    explicit HttpClient(std::unique_ptr<ClientState> state);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    ClientState& state() { return *m_state; }

private:
    std::unique_ptr<ClientState> m_state;
};

// libcurl's process-wide set-up and tear-down. An entry point creates one before it starts any
// thread and keeps it until it returns; the set-up is counted, so nested owners are harmless.
class CurlGlobal {
public:
    CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    ~CurlGlobal();

    [[nodiscard]] bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

// A response whose head has arrived; its body is pulled with read_body_chunk. Releasing it while
// body bytes are still on the wire drops that connection; once they are all in, the connection
// serves the next request. Move-only.
class Response {
public:
    explicit Response(std::unique_ptr<ResponseState> state);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    [[nodiscard]] int status() const;
    // The first value of a header; names match without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

    // For side requests, which nobody waits on: whether the final head is in, whether the
    // transfer is over (the body too, or a failure), and the time from the request going out on
    // a ready connection to the first byte of the answer, as libcurl stamped them.
    [[nodiscard]] bool head_arrived() const;
    [[nodiscard]] bool ended() const;
    [[nodiscard]] std::optional<Span> request_to_first_byte() const;

    ResponseState& state() { return *m_state; }

private:
    std::unique_ptr<ResponseState> m_state;
};

struct TransferAttempt {
    Response response; // status 200 to 299, body not yet read
    Span time_to_head;
};

// User agent "Brisklane", 10 s connect timeout, overall timeout phase_duration + 30 s. Proxies
// come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads them.
[[nodiscard]] Result<HttpClient> build_http_client(Span phase_duration, NetworkRoute route = {});

// The attempt loop: cancellation and deadline checks, back-off on 429 and 503, and the failure
// texts ("<label> failed: ..."). Returns once the response head of a 2xx answer has arrived.
[[nodiscard]] Result<TransferAttempt> send_with_backoff(HttpClient& client, std::string_view label,
    const RequestForm& form, std::optional<Instant> deadline, const CancelFlag& cancel);

// Installs (or, with an empty hook, removes) the client's drive hook.
void set_drive_hook(HttpClient& client, DriveHook hook);

// Starts a request without waiting for it: it goes out and progresses whenever the client drives
// a transfer, on connections of its own, so it never takes a main transfer's pooled connection.
// Its body is thrown away as it arrives (at most 64 KiB; a longer one fails the request). It
// keeps the client's overall timeout; releasing it before it ended drops its connection.
[[nodiscard]] Result<Response> start_side_request(HttpClient& client, Request request);

// One read of at most min(largest, 65,536) bytes into `buffer`; 0 means the body has ended.
// A failure carries the client's own description and no label.
[[nodiscard]] Result<std::size_t> read_body_chunk(Response& response, BodyBuffer buffer, std::size_t largest);

// Reads and discards at most 65,536 bytes in 8,192-byte reads, ignoring failures, then releases.
void drain_body(Response response);

// Reads the body to its end and discards it, ignoring failures, then releases.
void read_whole_body(Response response);

[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(const Response& response);
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Whether a back-off wait of `wait_secs` ends strictly before a deadline `left` away.
[[nodiscard]] bool wait_ends_in_time(std::uint64_t wait_secs, Span left);

// Waits `seconds`, looking at the flag at least every 100 ms. The client's side requests in
// flight move on meanwhile, so that an answer that comes during the wait is timed when it came.
[[nodiscard]] Result<> wait_with_cancel(HttpClient& client, std::uint64_t seconds, const CancelFlag& cancel);

} // namespace brisklane::engine
