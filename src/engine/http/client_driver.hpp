#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/http/curl_handles.hpp"
#include "engine/http/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisklane::engine {

// Stop must take effect promptly even while a request waits for a slow server.
inline constexpr auto longest_poll = std::chrono::milliseconds(100);
// A transfer waiting on a silent peer looks at the flag twice as often, so that Stop is seen
// within 100 ms even when waking up takes a while on a busy machine.
inline constexpr auto transfer_poll = longest_poll / 2;
inline constexpr std::size_t drain_limit_bytes = 65'536;

// The pieces every request shares. Responses hold it too, so the connection cache outlives a
// response that is released after its client.
struct MultiOwner {
    // Side requests keep their connections here, apart from the multi handle's own cache, so that
    // neither kind of request ever picks up the other's idle connection. Declared first so that it
    // goes last, after every transfer that could hold one of its connections.
    CurlShare side_pool;
    CurlMulti multi;
    DriveHook hook;
    bool in_hook = false;
    // Sockets the client's transfers opened, newest last. libcurl 7.88 names a transfer's socket
    // only once the transfer is over; a body cut at the deadline is measured on one of these.
    std::vector<curl_socket_t> opened_sockets;
    // The transfer in flight whose body the phase deadline may cut (main transfers go one at a
    // time); every drive performs it, whichever transfer it waits for.
    ResponseState* timed_body = nullptr;
};

struct ClientState {
    std::shared_ptr<MultiOwner> shared;
    Span overall_timeout {};
    NetworkRoute route;
};

struct ResponseState {
    ResponseState() = default;
    ResponseState(const ResponseState&) = delete;
    ResponseState& operator=(const ResponseState&) = delete;
    ~ResponseState();

    std::shared_ptr<MultiOwner> shared;
    CurlHeaders request_headers;
    std::unique_ptr<BodySource> body;
    CurlEasy easy;
    bool attached = false;
    std::string url;
    CancelFlag cancel;
    // The phase deadline of a request with a body; the body is measured once when it cuts the request.
    std::optional<Instant> body_deadline;
    bool cut_noted = false;

    // The head of the response being received; an interim answer starts it afresh.
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_done = false;
    Instant head_at {};

    bool transfer_done = false;
    CURLcode result = CURLE_OK;
    bool paused = false;
    // The peer answered with a status line of another HTTP version.
    bool foreign_reply = false;
    // Set while a released response lets libcurl book the end of a body that has already
    // arrived: the bytes the caller did not want are dropped instead of waiting for a reader.
    bool discarding = false;

    // A side request nobody reads from: its body is counted and thrown away as it arrives.
    bool side = false;
    std::size_t side_body_bytes = 0;

    // Where the write callback puts body bytes during one read.
    std::byte* destination = nullptr;
    std::size_t destination_room = 0;
    std::size_t destination_used = 0;
    // libcurl hands over a whole piece at a time; what did not fit waits here for the next read.
    std::vector<std::byte> spill;
    std::size_t spill_offset = 0;
};

// libcurl's callbacks for one transfer of the client: `user` is its ResponseState, except for
// the socket callback, which gets the MultiOwner.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);
size_t on_upload(char* buffer, size_t size, size_t count, void* user);
int on_socket_opened(void* user, curl_socket_t socket, curlsocktype purpose);

// Tells the body how much of it the peer had acknowledged when the deadline cut the request. It
// must run while the connection is still open: libcurl closes it as soon as it ends a cut transfer.
void note_cut(ResponseState& state);

// Marks the transfers that libcurl reports over as done, with their results.
void collect_finished(MultiOwner& shared);

// The URL the transfer last reached.
[[nodiscard]] std::string effective_url(const ResponseState& state);

enum class Driven {
    Ready,
    Ended,
    Cancelled,
};

// Runs the transfer until `ready` holds, it ends or the flag is set. It sleeps in the kernel
// between socket events, never longer than `transfer_poll`, so the flag is seen in time.
template<class Ready>
Driven drive(ResponseState& state, Ready ready)
{
    MultiOwner& shared = *state.shared;
    CURLM* multi = shared.multi.get();
    for (;;) {
        // Before the socket work, so that a side request the hook starts goes out at once. A
        // transfer the hook releases may drive once more on its way out; the hook does not nest.
        if (shared.hook && !shared.in_hook) {
            shared.in_hook = true;
            shared.hook();
            shared.in_hook = false;
        }
        // libcurl's own timeout for a request fires just after the deadline, inside a perform,
        // and closes the connection there; this is the last moment to measure a body it cuts.
        if (shared.timed_body) {
            ResponseState& timed = *shared.timed_body;
            if (!timed.head_done && Clock::now() >= *timed.body_deadline) note_cut(timed);
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            state.transfer_done = true;
            state.result = CURLE_SEND_ERROR;
        }
        collect_finished(*state.shared);
        if (ready()) return Driven::Ready;
        if (state.transfer_done) return Driven::Ended;
        if (state.cancel.is_set()) return Driven::Cancelled;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(transfer_poll.count()), nullptr);
    }
}

// Lets libcurl end a transfer whose body is all in, so that its connection goes back to the pool
// instead of being closed: the next request then skips a new handshake and TCP slow start. No
// network wait is involved, so the bound is only a guard.
void finish_arrived_body(ResponseState& state);

// Whether every byte of the announced length has reached libcurl. libcurl books the end of the
// transfer only on its next turn, or once a paused write resumes, so a caller that took exactly
// the announced bytes may release the response just before that.
[[nodiscard]] bool body_arrived(const ResponseState& state);

// One attempt: sends the request, following redirects, and returns once the head of the final
// response has arrived. Redirects are followed here rather than by libcurl, so that every hop
// carries the "host" field and the framing of its own URL and method. A failure is the client's
// description, without a label.
[[nodiscard]] Result<Response> send_request(
    ClientState& client, Request request, std::optional<Instant> deadline, const CancelFlag& cancel);

// Moves the side requests in flight for up to `most`. libcurl times an answer when it reads it, so
// a side request left alone through a long wait would be timed at the wait's end. The drive hook
// is not run: no new side request starts while nothing else is on the path.
void drive_side_requests(MultiOwner& shared, Span most);

} // namespace brisklane::engine
