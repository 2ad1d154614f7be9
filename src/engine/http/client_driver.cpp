#include "engine/http/client_driver.hpp"

#include "base/http_text.hpp"
#include "engine/http/easy_options.hpp"
#include "engine/http/http_failure.hpp"
#include "engine/http/url.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace brisklane::engine {

namespace {

constexpr auto smallest_request_timeout = std::chrono::milliseconds(1);
constexpr auto timer_slack = std::chrono::milliseconds(1);
constexpr long idle_connection_secs = 90;
// One socket read fills one caller buffer: larger reads gained nothing, smaller ones cost CPU.
constexpr long receive_buffer_bytes = 65'536;
constexpr long send_buffer_bytes = 65'536;

bool header_value_is_clean(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request's header list, every field name in lower case; null when a field holds a line break
// or libcurl runs out of memory.
CurlHeaders make_headers(const Request& request, const std::string& host)
{
    // libcurl keeps only a pointer to the list, which lives as long as the handle.
    CurlHeaders list;
    const auto add_header = [&list](const std::string& line) { return append_header(list, line); };
    // Field names go out in lower case. libcurl spells the two it writes itself in capitals, so
    // they come from here: its own "Host" is switched off (an empty field, which must come first)
    // and ours passes as written.
    bool built = add_header("Host:") && add_header("host: " + host) && add_header("user-agent: Brisklane")
        && add_header("accept: */*")
        // An upload must not wait a round trip (or a second) for a go-ahead.
        && add_header("Expect:");
    // With a length of its own, libcurl neither adds one nor sends the body in chunks.
    if (request.method == Method::Post)
        built = built && add_header("content-length: " + std::to_string(request.body_size));
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!header_value_is_clean(name) || !header_value_is_clean(value) || name.empty()) return nullptr;
        if (ascii_iequal(name, "content-type")) has_content_type = true;
        built = built && add_header(name + ": " + value);
    }
    // Without this libcurl would label a POST body as a form.
    if (request.method == Method::Post && !has_content_type) built = built && add_header("Content-Type:");
    if (!built) return nullptr;
    return list;
}

// Download and upload requests may take the time left to the phase deadline; everything else the
// client's overall timeout.
Span request_timeout(const ClientState& client, const Request& request, std::optional<Instant> deadline)
{
    if (!request.timed || !deadline) return client.overall_timeout;
    const Span left = *deadline - Clock::now();
    // libcurl may fire its timer up to a millisecond early; the slack makes sure that a request
    // cut by its timeout finds the deadline passed and ends the phase normally.
    return std::max<Span>(left, smallest_request_timeout) + timer_slack;
}

// Sets every option of one transfer; false when libcurl refuses one, which only a libcurl built
// without a feature this program needs, or one out of memory, does.
bool configure(
    ResponseState& state, const ClientState& client, const Request& request, Span timeout, Pool pool)
{
    CURL* easy = state.easy.get();
    void* self = &state;
    bool set = set_transfer_options(easy, request.url.c_str(), client.route)
        && set_option(easy, CURLOPT_TIMEOUT_MS, to_curl_ms(timeout))
        && set_option(easy, CURLOPT_MAXAGE_CONN, idle_connection_secs)
        && set_option(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes)
        && set_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer_bytes)
        && set_option(easy, CURLOPT_HTTPHEADER, state.request_headers.get())
        && set_option(easy, CURLOPT_HEADERFUNCTION, on_header) && set_option(easy, CURLOPT_HEADERDATA, self)
        && set_option(easy, CURLOPT_WRITEFUNCTION, on_body) && set_option(easy, CURLOPT_WRITEDATA, self)
        && set_option(easy, CURLOPT_PRIVATE, self) && client.shared->sockets.watch(easy, state.socket);
#ifdef _WIN32
    // The operating system's own trust store rather than a bundle shipped beside the program.
    set = set && set_option(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (request.method == Method::Post) {
        set = set && set_option(easy, CURLOPT_POST, 1L)
            && set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size))
            && set_option(easy, CURLOPT_READFUNCTION, on_upload) && set_option(easy, CURLOPT_READDATA, self);
    } else {
        set = set && set_option(easy, CURLOPT_HTTPGET, 1L);
    }
    if (pool == Pool::Side) set = set && set_option(easy, CURLOPT_SHARE, client.shared->side_pool.get());
    return set;
}

void mark_ended(void* owner, CURLcode result)
{
    auto& state = *static_cast<ResponseState*>(owner);
    state.transfer_done = true;
    state.result = result;
}

// Nothing moves once the library cannot perform or wait any more: the transfer ends as a send
// that broke rather than spinning until its timeout.
void end_as_broken(ResponseState& state)
{
    state.transfer_done = true;
    state.result = CURLE_SEND_ERROR;
}

// Before the socket work, so that a side request the hook starts goes out at once. A transfer the
// hook releases may drive once more on its way out; the hook does not nest.
void run_hook(MultiOwner& shared)
{
    if (!shared.hook || shared.in_hook) return;
    shared.in_hook = true;
    shared.hook();
    shared.in_hook = false;
}

// libcurl's own timeout for a request fires just after the deadline, inside a perform, and closes
// the connection there; this is the last moment to measure a body it cuts.
void note_cut_if_due(MultiOwner& shared)
{
    if (!shared.timed_body) return;
    ResponseState& timed = *shared.timed_body;
    if (!timed.head_done && Clock::now() >= *timed.body_deadline) note_cut(timed);
}

} // namespace

Result<std::unique_ptr<ResponseState>> attach_request(ClientState& client, Request& request,
    std::optional<Instant> deadline, const CancelFlag& cancel, Pool pool)
{
    auto host = check_url(request.url);
    if (!host) return fail(std::move(host).error());

    auto state = std::make_unique<ResponseState>();
    state->shared = client.shared;
    state->url = request.url;
    state->cancel = cancel;
    state->side = pool == Pool::Side;
    state->body = std::move(request.body);
    if (state->body && request.timed) state->body_deadline = deadline;
    state->easy.reset(curl_easy_init());
    state->request_headers = make_headers(request, *host);
    if (!state->easy || !state->request_headers
        || !configure(*state, client, request, request_timeout(client, request, deadline), pool)
        || curl_multi_add_handle(client.shared->loop.handle(), state->easy.get()) != CURLM_OK)
        return fail(with_url(builder_error, request.url));
    state->attached = true;
    if (state->body_deadline) client.shared->timed_body = state.get();
    return state;
}

Driven drive(ResponseState& state, const std::function<bool()>& ready)
{
    MultiOwner& shared = *state.shared;
    for (;;) {
        run_hook(shared);
        note_cut_if_due(shared);
        if (!shared.loop.perform(mark_ended)) end_as_broken(state);
        if (ready()) return Driven::Ready;
        if (state.transfer_done) return Driven::Ended;
        if (state.cancel.is_set()) return Driven::Cancelled;
        if (!shared.loop.wait(transfer_poll)) {
            end_as_broken(state);
            return Driven::Ended;
        }
    }
}

void finish_arrived_body(ResponseState& state)
{
    state.discarding = true;
    if (state.paused) {
        state.paused = false;
        curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
    }
    const Instant limit = Clock::now() + longest_poll;
    drive(state, [&state, limit] { return state.transfer_done || Clock::now() >= limit; });
}

Result<> drive_side_requests(MultiOwner& shared, Span most)
{
    if (auto moved = shared.loop.perform(mark_ended); !moved) return moved;
    return shared.loop.wait(most);
}

} // namespace brisklane::engine
