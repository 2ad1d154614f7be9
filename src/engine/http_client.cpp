#include "engine/http_client.hpp"

#include "engine/curl_handles.hpp"
#include "engine/http_text.hpp"
#include "engine/redirect.hpp"
#include "platform/unacknowledged_bytes.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

namespace brisklane::engine {

namespace {

constexpr auto connect_timeout = std::chrono::seconds(10);
constexpr auto timeout_margin = std::chrono::seconds(30);
constexpr auto smallest_request_timeout = std::chrono::milliseconds(1);
// Stop must take effect promptly even while a request waits for a slow server.
constexpr auto longest_poll = std::chrono::milliseconds(100);
// A transfer waiting on a silent peer looks at the flag twice as often, so that Stop is seen
// within 100 ms even when waking up takes a while on a busy machine.
constexpr auto transfer_poll = longest_poll / 2;
constexpr auto timer_slack = std::chrono::milliseconds(1);
constexpr long idle_connection_secs = 90;
// One socket read fills one caller buffer: larger reads gained nothing, smaller ones cost CPU.
constexpr long receive_buffer_bytes = 65'536;
constexpr long send_buffer_bytes = 65'536;
constexpr int attempts_per_request = 3;
constexpr std::uint64_t first_fallback_wait_secs = 1;
constexpr std::size_t drain_limit_bytes = 65'536;
constexpr std::size_t drain_read_bytes = 8'192;

constexpr std::string_view builder_error = "builder error";
constexpr std::string_view sending_error = "error sending request";
constexpr std::string_view body_error = "request or response body error";
constexpr std::string_view decoding_error = "error decoding response body";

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

// Enough for every connection a run keeps open at once; older entries are long closed.
constexpr std::size_t remembered_sockets = 16;

long to_curl_ms(Span span)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, LONG_MAX));
}

// Header lines reach the callback with their line end.
constexpr std::string_view line_blanks = " \t\r\n";

} // namespace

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

namespace {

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

// Tells the body how much of it the peer had acknowledged when the deadline cut the request. It
// must run while the connection is still open: libcurl closes it as soon as it ends a cut transfer.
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

// The one-line description of a failed send, in the wording the rest of the program shows. Every
// URL, given or reached by a redirect, is checked before it is sent, so libcurl's "unsupported
// protocol" here means a reply that is not HTTP/1.x (an HTTP/0.9 body, a garbage status line),
// which is a failed send and not a request that could not be built.
std::string send_failure_text(const ResponseState& state, CURLcode code)
{
    if (state.foreign_reply) return with_url(sending_error, effective_url(state));
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return with_url(builder_error, effective_url(state));
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        return with_url(body_error, effective_url(state));
    case CURLE_BAD_CONTENT_ENCODING:
        return with_url(decoding_error, effective_url(state));
    default:
        return with_url(sending_error, effective_url(state));
    }
}

std::string read_failure_text(CURLcode code)
{
    return std::string(code == CURLE_BAD_CONTENT_ENCODING ? decoding_error : body_error);
}

// What a read reports once the transfer is over. A timed request cut by its own timeout is
// reported as the failure it is; the download phase tells it from a broken transfer by the clock,
// since that timeout is the phase deadline.
Result<std::size_t> body_end(const ResponseState& state)
{
    if (state.result == CURLE_OK) return std::size_t { 0 };
    return fail(read_failure_text(state.result));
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

// Whether every byte of the announced length has reached libcurl. libcurl books the end of the
// transfer only on its next turn, or once a paused write resumes, so a caller that took exactly
// the announced bytes may release the response just before that.
bool body_arrived(const ResponseState& state)
{
    curl_off_t announced = -1;
    curl_off_t received = 0;
    return curl_easy_getinfo(state.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
        && curl_easy_getinfo(state.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK
        && announced >= 0 && received >= announced;
}

// Lets libcurl end a transfer whose body is all in, so that its connection goes back to the pool
// instead of being closed: the next request then skips a new handshake and TCP slow start. No
// network wait is involved, so the bound is only a guard.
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

template<class T>
bool set_option(CURL* easy, CURLoption option, T value)
{
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool header_value_is_clean(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One part of a parsed URL, or nothing when the URL lacks it.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK) return std::nullopt;
    const CurlText owned(raw);
    return std::string(owned.get());
}

// Only http and https are spoken; anything libcurl cannot parse, or another scheme, is refused
// before a socket is opened. Gives the value of the "host" field: the host, and the port when it
// is not the scheme's own.
Result<std::string> check_url(std::string_view url)
{
    CurlUrl handle(curl_url());
    if (!handle) return fail(std::string(builder_error));
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return fail(std::string(builder_error));
    const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme) return fail(std::string(builder_error));
    if (*scheme != "http" && *scheme != "https") return fail(with_url(builder_error, url));
    auto host = url_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) return fail(with_url(builder_error, url));
    if (const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) *host += ':' + *port;
    return std::move(*host);
}

// Which connections a request may use: the main transfers' own, or those kept for side requests.
enum class Pool {
    Main,
    Side,
};

// The request's header list, every field name in lower case; null when a field holds a line break
// or libcurl runs out of memory.
CurlHeaders make_headers(const Request& request, const std::string& host)
{
    // libcurl keeps only a pointer to the list, which lives as long as the handle.
    CurlHeaders list;
    const auto add_header = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return false;
        (void)list.release(); // the same list, one entry longer
        list.reset(grown);
        return true;
    };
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
    bool set = set_option(easy, CURLOPT_URL, request.url.c_str()) && set_option(easy, CURLOPT_NOSIGNAL, 1L)
        && set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https")
        && set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        && set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L)
        && set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(connect_timeout))
        && set_option(easy, CURLOPT_TIMEOUT_MS, to_curl_ms(timeout))
        && set_option(easy, CURLOPT_MAXAGE_CONN, idle_connection_secs)
        && set_option(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes)
        && set_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer_bytes)
        && set_option(easy, CURLOPT_HTTPHEADER, state.request_headers.get())
        && set_option(easy, CURLOPT_HEADERFUNCTION, on_header) && set_option(easy, CURLOPT_HEADERDATA, self)
        && set_option(easy, CURLOPT_WRITEFUNCTION, on_body) && set_option(easy, CURLOPT_WRITEDATA, self)
        && set_option(easy, CURLOPT_PRIVATE, self)
        && set_option(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened)
        && set_option(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(client.shared.get()))
        && set_option(easy, CURLOPT_IPRESOLVE, ip_resolve_option(client.route.ip_version));
    if (!client.route.source_interface.empty())
        set = set && set_option(easy, CURLOPT_INTERFACE, client.route.source_interface.c_str());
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

// Builds one request to one URL and hands it to the multi handle; whoever drives the client next
// sends it. A failure is the client's description, without a label.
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
        || curl_multi_add_handle(client.shared->multi.get(), state->easy.get()) != CURLM_OK)
        return fail(with_url(builder_error, request.url));
    state->attached = true;
    if (state->body_deadline) client.shared->timed_body = state.get();
    return state;
}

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
        return fail(send_failure_text(*state, state->result));
    // libcurl lets a connection that closes in the middle of the head end without a failure;
    // without its closing blank line there is no answer to go by.
    if (!state->head_done) return fail(with_url(sending_error, effective_url(*state)));
    return Response(std::move(state));
}

// One attempt: sends the request, following redirects, and returns once the head of the final
// response has arrived. Redirects are followed here rather than by libcurl, so that every hop
// carries the "host" field and the framing of its own URL and method.
Result<Response> send_request(
    ClientState& client, Request request, std::optional<Instant> deadline, const CancelFlag& cancel)
{
    return follow_redirects(
        std::move(request), [&](Request& hop) { return send_hop(client, hop, deadline, cancel); });
}

// Moves the side requests in flight for up to `most`. libcurl times an answer when it reads it, so
// a side request left alone through a long wait would be timed at the wait's end. The drive hook
// is not run: no new side request starts while nothing else is on the path.
void drive_side_requests(MultiOwner& shared, Span most)
{
    int running = 0;
    if (curl_multi_perform(shared.multi.get(), &running) == CURLM_OK) collect_finished(shared);
    curl_multi_poll(shared.multi.get(), nullptr, 0, static_cast<int>(to_curl_ms(most)), nullptr);
}

} // namespace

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

CurlGlobal::CurlGlobal()
    : m_ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
{
}

CurlGlobal::~CurlGlobal()
{
    if (m_ok) curl_global_cleanup();
}

HttpClient::HttpClient(std::unique_ptr<ClientState> state)
    : m_state(std::move(state))
{
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Response::Response(std::unique_ptr<ResponseState> state)
    : m_state(std::move(state))
{
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const
{
    long code = 0;
    curl_easy_getinfo(m_state->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (const auto& [key, value] : m_state->headers)
        if (ascii_iequal(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool Response::head_arrived() const
{
    return m_state->head_done;
}

bool Response::ended() const
{
    return m_state->transfer_done;
}

std::optional<Span> Response::request_to_first_byte() const
{
    curl_off_t sent_us = 0;
    curl_off_t answered_us = 0;
    CURL* easy = m_state->easy.get();
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us) != CURLE_OK
        || curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &answered_us) != CURLE_OK
        || answered_us <= 0 || answered_us < sent_us)
        return std::nullopt;
    return std::chrono::microseconds(answered_us - sent_us);
}

void set_drive_hook(HttpClient& client, DriveHook hook)
{
    client.state().shared->hook = std::move(hook);
}

Result<Response> start_side_request(HttpClient& client, Request request)
{
    auto attached = attach_request(client.state(), request, std::nullopt, CancelFlag {}, Pool::Side);
    if (!attached) return fail(std::move(attached).error());
    return Response(std::move(attached).value());
}

Result<HttpClient> build_http_client(Span phase_duration, NetworkRoute route)
{
    // libcurl's set-up is counted and, in the thread-safe builds this program uses, safe to repeat;
    // doing it here as well lets every front end and the tests build a client without a ritual.
    // It is never torn down: a detached worker may still hold a client when the process ends.
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) return fail(std::string(builder_error));

    auto shared = std::make_shared<MultiOwner>();
    shared->multi.reset(curl_multi_init());
    shared->side_pool.reset(curl_share_init());
    if (!shared->multi || !shared->side_pool
        || curl_share_setopt(shared->side_pool.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
        return fail(std::string(builder_error));
    auto state = std::make_unique<ClientState>();
    state->shared = std::move(shared);
    state->overall_timeout
        = phase_duration > max_span - timeout_margin ? max_span : phase_duration + timeout_margin;
    state->route = std::move(route);
    return HttpClient(std::move(state));
}

Result<TransferAttempt> send_with_backoff(HttpClient& client, std::string_view label, const RequestForm& form,
    std::optional<Instant> deadline, const CancelFlag& cancel)
{
    const auto failed = [label](std::string_view detail) {
        std::string text(label);
        text += " failed: ";
        text += detail;
        return fail(std::move(text));
    };
    const auto deadline_passed = [&deadline] { return deadline && Clock::now() >= *deadline; };

    int attempts_left = attempts_per_request;
    std::uint64_t fallback_wait_secs = first_fallback_wait_secs;
    for (;;) {
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        if (deadline_passed()) return fail(std::string(phase_duration_reached_text));

        const Instant started = Clock::now();
        auto sent = send_request(client.state(), form(), deadline, cancel);
        if (!sent) {
            if (cancel.is_set()) return fail(std::string(cancelled_text));
            if (deadline_passed()) return fail(std::string(phase_duration_reached_text));
            return failed(sent.error());
        }
        Response response = std::move(sent).value();
        const Span time_to_head = response.state().head_at - started;
        const int code = response.status();
        if (code >= 200 && code <= 299) return TransferAttempt { std::move(response), time_to_head };
        if (code != 429 && code != 503) return failed("HTTP " + status_text(code));

        if (--attempts_left == 0)
            return failed("the speed test server is limiting requests (HTTP " + status_text(code)
                + "). Wait a minute and try again.");
        const std::uint64_t wait_secs = retry_after_seconds(response).value_or(fallback_wait_secs);
        { // Released unread: a body still on the wire costs its connection rather than a wait.
            const Response released = std::move(response);
        }
        if (deadline && !wait_ends_in_time(wait_secs, std::max(*deadline - Clock::now(), Span::zero())))
            return fail(std::string(phase_duration_reached_text));
        if (auto waited = wait_with_cancel(client, wait_secs, cancel); !waited)
            return fail(std::move(waited).error());
        fallback_wait_secs *= 2;
    }
}

Result<std::size_t> read_body_chunk(Response& response, BodyBuffer buffer, std::size_t largest)
{
    ResponseState& state = response.state();
    const std::size_t wanted = std::min({ largest, max_body_read, buffer.size() });
    if (wanted == 0) return std::size_t { 0 };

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
        state.paused = false;
        // Hands back the piece libcurl held while nobody read; it lands in the buffer just set.
        curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
    }
    Driven driven = Driven::Ready;
    if (state.destination_used == 0) driven = drive(state, [&state] { return state.destination_used > 0; });
    const std::size_t got = state.destination_used;
    state.destination = nullptr;
    state.destination_room = 0;
    state.destination_used = 0;

    if (got > 0) return got;
    if (driven == Driven::Cancelled) return fail(std::string(cancelled_text));
    return body_end(state);
}

void drain_body(Response response)
{
    std::array<std::byte, max_body_read> buffer {};
    std::size_t drained = 0;
    while (drained < drain_limit_bytes) {
        const std::size_t ask = std::min(drain_read_bytes, drain_limit_bytes - drained);
        auto got = read_body_chunk(response, BodyBuffer(buffer), ask);
        if (!got || *got == 0) return;
        drained += *got;
    }
}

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
        const Span elapsed = Clock::now() - start;
        if (elapsed > total) return {};
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        drive_side_requests(*client.state().shared, std::min<Span>(total - elapsed, longest_poll));
    }
}

std::string status_text(int code)
{
    struct Reason {
        int code;
        std::string_view phrase;
    };
    // The registered reason phrases; 306 and 418 are reserved as unused and so have none.
    static constexpr Reason reasons[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Content Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Content" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Too Early" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    };
    std::string text = std::to_string(code);
    text += ' ';
    const auto* found = std::ranges::find(reasons, code, &Reason::code);
    text += found != std::end(reasons) ? found->phrase : std::string_view("<unknown status code>");
    return text;
}

} // namespace brisklane::engine
