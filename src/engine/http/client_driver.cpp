#include "engine/http/client_driver.hpp"

#include "base/http_text.hpp"
#include "engine/http/http_failure.hpp"
#include "engine/http/http_request.hpp"
#include "engine/http/redirect.hpp"
#include "platform/unacknowledged_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace brisklane::engine {

namespace {

// Enough for every connection a run keeps open at once; older entries are long closed.
constexpr std::size_t remembered_sockets = 16;

// Header lines reach the callback with their line end.
constexpr std::string_view line_blanks = " \t\r\n";

// One request to one URL, without following a redirect; returns once the response head has
// arrived. A failure is the client's description, without a label.
Result<Response> send_hop(
    ClientState& client, Request& request, std::optional<Instant> deadline, const CancelFlag& cancel)
{
    auto attached = attach_request(client, request, deadline, cancel, Pool::Main);
    if (!attached) return fail(std::move(attached).error());
    auto state = std::move(attached).value();
    const Driven driven = drive(*state, [&s = *state] { return s.head_done; });
    if (driven == Driven::Cancelled) return fail(std::string(cancelled_text));
    if (driven == Driven::Ended && state->result != CURLE_OK)
        return fail(send_failure_text(state->result, state->foreign_reply, effective_url(*state)));
    // libcurl lets a connection that closes in the middle of the head end without a failure;
    // without its closing blank line there is no answer to go by.
    if (!state->head_done) return fail(with_url(sending_error, effective_url(*state)));
    return Response(std::move(state));
}

} // namespace

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<ResponseState*>(user);
    const std::size_t length = size * count;
    if (state.head_done) return length; // trailers
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // libcurl takes an HTTP/2 status line even on a connection that speaks HTTP/1.1; a peer
        // that sends one is not speaking our protocol, so the transfer ends here.
        if (!line.starts_with("HTTP/1.")) {
            state.foreign_reply = true;
            return 0;
        }
        state.headers.clear();
        return length;
    }
    if (trim_http_space(line, line_blanks).empty()) {
        long code = 0;
        curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        // An interim answer is not the head the caller waits for.
        if (code < 100 || code >= 200) {
            state.head_done = true;
            state.head_at = Clock::now();
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(trim_http_space(line.substr(0, colon), line_blanks));
    state.headers.emplace_back(
        std::move(name), std::string(trim_http_space(line.substr(colon + 1), line_blanks)));
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<ResponseState*>(user);
    const std::size_t length = size * count;
    if (state.side) {
        // A side request asks for at most one byte; a server that ignores that is cut off rather
        // than read on, so it costs no more than a drained latency probe.
        state.side_body_bytes += length;
        return state.side_body_bytes <= drain_limit_bytes ? length : 0;
    }
    if (state.discarding) return length;
    const std::size_t room = state.destination_room - state.destination_used;
    if (room == 0) {
        // Nobody is reading: let the bytes wait inside libcurl, which also stops the socket reads.
        state.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t now = std::min(room, length);
    std::memcpy(state.destination + state.destination_used, data, now);
    state.destination_used += now;
    if (now < length) {
        const auto* rest = reinterpret_cast<const std::byte*>(data + now);
        state.spill.assign(rest, rest + (length - now));
        state.spill_offset = 0;
    }
    return length;
}

// libcurl counts the body bytes it has written to the socket; those the kernel still holds, sent
// or not, are not yet acknowledged. Over TLS the kernel's count includes the record framing, so
// the figure errs low, never high.
void note_cut(ResponseState& state)
{
    if (state.cut_noted || !state.body) return;
    state.cut_noted = true;
    CURL* easy = state.easy.get();
    curl_off_t written = 0;
    long local_port = 0;
    long peer_port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &written) != CURLE_OK || written < 0
        || curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK
        || curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK)
        return;
    // A later libcurl names the socket itself; this one leaves the remembered ones to try.
    curl_socket_t active = CURL_SOCKET_BAD;
    std::optional<std::uint64_t> queued;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK && active != CURL_SOCKET_BAD)
        queued = platform::unacknowledged_bytes(active, local_port, peer_port);
    const auto& opened = state.shared->opened_sockets;
    for (auto socket = opened.rbegin(); !queued && socket != opened.rend(); ++socket)
        queued = platform::unacknowledged_bytes(*socket, local_port, peer_port);
    if (!queued) return;
    const auto body_written = static_cast<std::uint64_t>(written);
    // Request head bytes still queued make the difference negative: nothing of the body is in.
    state.body->cut_short(body_written > *queued ? body_written - *queued : 0);
}

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype)
{
    auto& sockets = static_cast<MultiOwner*>(user)->opened_sockets;
    if (sockets.size() == remembered_sockets) sockets.erase(sockets.begin());
    sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<ResponseState*>(user);
    if (!state.body) return 0;
    auto pulled = state.body->pull(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
    if (!pulled) {
        // The body refuses only at the deadline or on Stop; libcurl closes the connection next.
        note_cut(state);
        return CURL_READFUNC_ABORT;
    }
    return *pulled;
}

std::string effective_url(const ResponseState& state)
{
    char* url = nullptr;
    if (curl_easy_getinfo(state.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
        return url;
    return state.url;
}

void collect_finished(MultiOwner& shared)
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(shared.multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        if (owner == nullptr) continue;
        auto& state = *static_cast<ResponseState*>(owner);
        state.transfer_done = true;
        state.result = message->data.result;
    }
}

bool body_arrived(const ResponseState& state)
{
    curl_off_t announced = -1;
    curl_off_t received = 0;
    return curl_easy_getinfo(state.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
        && curl_easy_getinfo(state.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK
        && announced >= 0 && received >= announced;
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

Result<Response> send_request(
    ClientState& client, Request request, std::optional<Instant> deadline, const CancelFlag& cancel)
{
    return follow_redirects(
        std::move(request), [&](Request& hop) { return send_hop(client, hop, deadline, cancel); });
}

void drive_side_requests(MultiOwner& shared, Span most)
{
    int running = 0;
    if (curl_multi_perform(shared.multi.get(), &running) == CURLM_OK) collect_finished(shared);
    curl_multi_poll(shared.multi.get(), nullptr, 0, static_cast<int>(to_curl_ms(most)), nullptr);
}

ResponseState::~ResponseState()
{
    if (shared && shared->timed_body == this) shared->timed_body = nullptr;
    if (attached) {
        if (!transfer_done && body_arrived(*this)) finish_arrived_body(*this);
        // Taking a transfer out of the multi handle before its end closes its connection, which
        // is how a response released with bytes still on the wire lets go without reading on.
        curl_multi_remove_handle(shared->multi.get(), easy.get());
    }
    easy.reset();
}

} // namespace brisklane::engine
