/*
 * Sends requests through libcurl, retries those a server turns away for load, and hands out the
 * answer's body in pieces. build_http_client sets up the state that the other calls share,
 * send_with_backoff yields a response once its head shows success, and read_body_chunk then pulls
 * the body, driving the transfer only when nothing is buffered. Back-off waits keep side requests
 * moving and watch the cancel flag.
 */
#include "engine/http/http_client.hpp"

#include "base/http_text.hpp"
#include "engine/http/client_driver.hpp"
#include "engine/http/http_failure.hpp"
#include "engine/http/redirect.hpp"
#include "engine/http/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace brisklane::engine {

namespace {

constexpr auto timeout_margin = std::chrono::seconds(30);
// Counts the first try, so without a Retry-After there are at most two waits, of 1 and 2 seconds.
constexpr int attempts_per_request = 3;
constexpr std::uint64_t first_fallback_wait_secs = 1;
constexpr std::size_t drain_read_bytes = 8'192;

// What a read reports once the transfer is over. A timed request cut by its own timeout is
// reported as the failure it is; the download phase tells it from a broken transfer by the clock,
// since that timeout is the phase deadline.
Result<std::size_t> body_end(const ResponseState& state)
{
    // Zero bytes is how readers learn that the body ended normally.
    if (state.result == CURLE_OK) return std::size_t { 0 };
    return fail(read_failure_text(state.result));
}

} // namespace

CurlGlobal::CurlGlobal()
    : m_ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
{
}

CurlGlobal::~CurlGlobal()
{
    // Cleanup must pair with a successful init, so a failed one is not undone.
    if (m_ok) curl_global_cleanup();
}

HttpClient::HttpClient(std::unique_ptr<ClientState> state)
    : m_state(std::move(state))
{
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The hook lives in the shared state, and drive runs it on each turn before the socket work. An
// empty hook switches this off.
void set_drive_hook(HttpClient& client, DriveHook hook)
{
    client.state().shared->hook = std::move(hook);
}

// Only attaches the request: it goes out when something next drives the client, and the response
// is returned before its head has arrived. With no deadline, the client's overall timeout applies.
Result<Response> start_side_request(HttpClient& client, Request request)
{
    auto attached = attach_request(client.state(), request, std::nullopt, CancelFlag {}, Pool::Side);
    if (!attached) return fail(std::move(attached).error());
    return Response(std::move(attached).value());
}

Result<HttpClient> build_http_client(Span phase_duration, NetworkRoute route)
{
    auto shared = std::make_shared<MultiOwner>();
    // Side requests keep their connections in this share, apart from those of the main transfers.
    shared->side_pool.reset(curl_share_init());
    if (!shared->loop.ok() || !shared->side_pool
        || curl_share_setopt(shared->side_pool.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
        return fail(std::string(builder_error));
    auto state = std::make_unique<ClientState>();
    state->shared = std::move(shared);
    // Compares by subtraction because the sum could overflow. A phase of 10 s gives a timeout of
    // 40 s.
    state->overall_timeout
        = phase_duration > max_span - timeout_margin ? max_span : phase_duration + timeout_margin;
    state->route = std::move(route);
    return HttpClient(std::move(state));
}

Result<TransferAttempt> send_with_backoff(HttpClient& client, std::string_view label, const RequestForm& form,
    std::optional<Instant> deadline, const CancelFlag& cancel)
{
    const auto failed
        = [label](std::string_view detail) { return fail(labelled_failure_text(label, detail)); };
    const auto deadline_passed = [&deadline] { return deadline && Clock::now() >= *deadline; };

    int attempts_left = attempts_per_request;
    std::uint64_t fallback_wait_secs = first_fallback_wait_secs;
    for (;;) {
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        if (deadline_passed()) return fail(std::string(phase_duration_reached_text));

        const Instant started = Clock::now();
        auto sent = send_request(client.state(), form(), deadline, cancel);
        if (!sent) {
            // A cancel or the deadline may be what broke the send, so both are checked before the
            // error is reported as a failure of the request.
            if (cancel.is_set()) return fail(std::string(cancelled_text));
            if (deadline_passed()) return fail(std::string(phase_duration_reached_text));
            return failed(sent.error());
        }
        Response response = std::move(sent).value();
        // Measured from this attempt's start, so earlier attempts and their waits do not count.
        const Span time_to_head = response.state().head_at - started;
        const int code = response.status();
        if (code >= 200 && code <= 299) return TransferAttempt { std::move(response), time_to_head };
        if (code != 429 && code != 503) return failed(status_failure_text(code));

        // Counted down before the wait, so a third limited answer fails at once instead of after a
        // useless pause.
        if (--attempts_left == 0) return failed(limiting_failure_text(code));
        const std::uint64_t wait_secs = retry_after_seconds(response).value_or(fallback_wait_secs);
        { // Released unread: a body still on the wire costs its connection rather than a wait.
            const Response released = std::move(response);
        }
        // The deadline may have passed since the last check; the clamp to zero keeps a negative
        // span out of wait_ends_in_time, which converts it to an unsigned number.
        if (deadline && !wait_ends_in_time(wait_secs, std::max(*deadline - Clock::now(), Span::zero())))
            return fail(std::string(phase_duration_reached_text));
        if (auto waited = wait_with_cancel(client, wait_secs, cancel); !waited)
            return fail(std::move(waited).error());
        // Doubles even when the server named the wait: after a Retry-After of 5, a second answer
        // without one waits 2 seconds.
        fallback_wait_secs *= 2;
    }
}

Result<std::size_t> read_body_chunk(Response& response, BodyBuffer buffer, std::size_t largest)
{
    ResponseState& state = response.state();
    const std::size_t wanted = std::min({ largest, max_body_read, buffer.size() });
    if (wanted == 0) return std::size_t { 0 };

    // Bytes already held come first, even after the transfer has ended, or the body would lose its
    // tail. With 10,000 held and 8,192 wanted, two calls return 8,192 and 1,808, and the second
    // empties the store.
    if (state.spill_offset < state.spill.size()) {
        const std::size_t now = std::min(wanted, state.spill.size() - state.spill_offset);
        std::memcpy(buffer.data(), state.spill.data() + state.spill_offset, now);
        state.spill_offset += now;
        if (state.spill_offset == state.spill.size()) {
            state.spill.clear();
            state.spill_offset = 0;
        }
        return now;
    }
    if (state.transfer_done) return body_end(state);

    state.destination = buffer.data();
    state.destination_room = wanted;
    state.destination_used = 0;
    if (state.paused) {
        // Cleared before the call, since libcurl may run the write callback inside it and that
        // callback may pause the transfer again.
        state.paused = false;
        // Hands back the piece libcurl held while nobody read; it lands in the buffer just set.
        curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
    }
    Driven driven = Driven::Ready;
    // Resuming may already have filled the buffer, in which case there is nothing to wait for.
    if (state.destination_used == 0) driven = drive(state, [&state] { return state.destination_used > 0; });
    const std::size_t got = state.destination_used;
    // The buffer belongs to the caller, and the transfer may be driven again after this returns,
    // so no pointer to it may stay behind.
    state.destination = nullptr;
    state.destination_room = 0;
    state.destination_used = 0;

    // Bytes that arrived win over a cancel or an error; the next call reports how the transfer
    // ended.
    if (got > 0) return got;
    if (driven == Driven::Cancelled) return fail(std::string(cancelled_text));
    return body_end(state);
}

void drain_body(Response response)
{
    std::array<std::byte, max_body_read> buffer {};
    std::size_t drained = 0;
    while (drained < drain_limit_bytes) {
        // The last request shrinks to what is left, so the total never exceeds the limit.
        const std::size_t ask = std::min(drain_read_bytes, drain_limit_bytes - drained);
        auto got = read_body_chunk(response, BodyBuffer(buffer), ask);
        if (!got || *got == 0) return;
        drained += *got;
    }
}

// Reads without a size limit. A failed read stops it just as the end of the body does, and the
// caller is not told which it was.
void read_whole_body(Response response)
{
    std::array<std::byte, max_body_read> buffer {};
    for (;;) {
        auto got = read_body_chunk(response, BodyBuffer(buffer), max_body_read);
        if (!got || *got == 0) return;
    }
}

std::optional<std::uint64_t> retry_after_seconds(const Response& response)
{
    const auto value = response.header("retry-after");
    if (!value) return std::nullopt;
    return parse_retry_after(*value);
}

// Accepts whole seconds only: "+5" gives 5, while "-1", "1.5", an HTTP date or an empty value
// gives none, and the caller falls back on its own wait.
std::optional<std::uint64_t> parse_retry_after(std::string_view value)
{
    if (!is_printable_field(value)) return std::nullopt;
    value = trim_http_space(value);
    if (value.starts_with('+')) value.remove_prefix(1);
    // An unsigned parse takes no sign and no blank of its own, and reports a number too large.
    std::uint64_t seconds = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, seconds);
    if (value.empty() || error != std::errc() || stop != end) return std::nullopt;
    return seconds;
}

// The wait must end strictly before the time left does: 3 seconds fit into 3.5 but not into
// exactly 3. `left` must not be negative.
bool wait_ends_in_time(std::uint64_t wait_secs, Span left)
{
    // The first test keeps the conversion of a huge wait from overflowing.
    const auto whole_secs_left = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return wait_secs <= static_cast<std::uint64_t>(whole_secs_left)
        && std::chrono::seconds(static_cast<std::chrono::seconds::rep>(wait_secs)) < left;
}

Result<> wait_with_cancel(HttpClient& client, std::uint64_t seconds, const CancelFlag& cancel)
{
    const Instant start = Clock::now();
    // Saturates: a wait of more seconds than a span can hold simply never ends on its own.
    const Span total = seconds
            > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(max_span).count())
        ? max_span
        : Span(std::chrono::seconds(seconds));
    for (;;) {
        // Read from the clock on every turn rather than summed from the steps, as a step may end
        // early.
        const Span elapsed = Clock::now() - start;
        if (elapsed > total) return {};
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        // Short steps bring the loop back to the cancel flag at least about every 100 ms.
        const Span step = std::min<Span>(total - elapsed, longest_poll);
        // The back-off keeps its length even when the library cannot move the side requests any
        // more: the next send through the client meets the same failure and reports it.
        if (!drive_side_requests(*client.state().shared, step)) std::this_thread::sleep_for(step);
    }
}

} // namespace brisklane::engine
