#pragma once

#include "base/cancel_flag.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/http/curl_handles.hpp"
#include "engine/http/multi_loop.hpp"
#include "engine/http/request.hpp"
#include "engine/http/socket_owners.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisklane::engine {

// The most body bytes a side request, or a drained response, costs.
inline constexpr std::size_t drain_limit_bytes = 65'536;

struct ResponseState;

// The pieces every request of a client shares. Responses hold it too, so the connection cache
// outlives a response that is released after its client.
struct MultiOwner {
    // First, so that it goes last: the clean-up of both handles below closes their connections
    // through it.
    SocketOwners sockets;
    // Side requests keep their connections here, apart from the multi handle's own cache, so that
    // neither kind of request ever picks up the other's idle connection. Before the multi handle,
    // so that it goes after every transfer that could hold one of its connections.
    CurlShare side_pool;
    MultiLoop loop;
    DriveHook hook;
    bool in_hook = false;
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
    // Takes the transfer out of the multi handle: before its end, that closes its connection.
    ~ResponseState();

    std::shared_ptr<MultiOwner> shared;
    CurlHeaders request_headers;
    std::unique_ptr<BodySource> body;
    // Before the handle, so that it still takes the close of a connection the handle drops.
    OpenedSocket socket;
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

// libcurl's callbacks for one transfer of the client; `user` is its ResponseState.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);
size_t on_upload(char* buffer, size_t size, size_t count, void* user);

// Tells the body how much of it the peer had acknowledged when the deadline cut the request. It
// must run while the connection is still open: libcurl closes it as soon as it ends a cut transfer.
void note_cut(ResponseState& state);

// Whether every byte of the announced length has reached libcurl. libcurl books the end of the
// transfer only on its next turn, or once a paused write resumes, so a caller that took exactly
// the announced bytes may release the response just before that.
[[nodiscard]] bool body_arrived(const ResponseState& state);

// The URL the transfer last reached.
[[nodiscard]] std::string effective_url(const ResponseState& state);

} // namespace brisklane::engine
