#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/http/request.hpp"
#include "engine/http/response.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace brisklane::engine {

struct ClientState;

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

// libcurl's process-wide set-up and tear-down, which belong to the entry point: each program's
// main, and the test program's set-up, holds one from before it starts any thread until it returns.
// Nothing of the engine sets libcurl up by itself.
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
