#include "engine/http/transfer.hpp"

#include "base/http_text.hpp"
#include "platform/unacknowledged_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace brisklane::engine {

namespace {

// Header lines reach the callback with their line end.
constexpr std::string_view line_blanks = " \t\r\n";

// The number of bytes of the body that the kernel still holds unacknowledged: libcurl 7.88 names
// neither the socket nor the connection of a transfer under way, and a request on a pooled
// connection did not open its socket itself, so the open socket whose two ends have the
// transfer's ports is its connection.
std::optional<std::uint64_t> queued_bytes(const ResponseState& state, long local_port, long peer_port)
{
    if (const auto own = state.socket.get())
        if (const auto queued = platform::unacknowledged_bytes(*own, local_port, peer_port)) return queued;
    for (const curl_socket_t socket : state.shared->sockets.open_sockets())
        if (const auto queued = platform::unacknowledged_bytes(socket, local_port, peer_port)) return queued;
    return std::nullopt;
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
    const auto queued = queued_bytes(state, local_port, peer_port);
    if (!queued) return;
    const auto body_written = static_cast<std::uint64_t>(written);
    // Request head bytes still queued make the difference negative: nothing of the body is in.
    state.body->cut_short(body_written > *queued ? body_written - *queued : 0);
}

bool body_arrived(const ResponseState& state)
{
    curl_off_t announced = -1;
    curl_off_t received = 0;
    return curl_easy_getinfo(state.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
        && curl_easy_getinfo(state.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK
        && announced >= 0 && received >= announced;
}

std::string effective_url(const ResponseState& state)
{
    char* url = nullptr;
    if (curl_easy_getinfo(state.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
        return url;
    return state.url;
}

ResponseState::~ResponseState()
{
    if (shared && shared->timed_body == this) shared->timed_body = nullptr;
    if (attached) curl_multi_remove_handle(shared->loop.handle(), easy.get());
    easy.reset();
}

} // namespace brisklane::engine
