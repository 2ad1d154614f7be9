#include "engine/http/http_request.hpp"

#include "base/http_text.hpp"
#include "engine/http/client_driver.hpp"
#include "engine/http/http_failure.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace brisklane::engine {

namespace {

constexpr auto connect_timeout = std::chrono::seconds(10);
constexpr auto smallest_request_timeout = std::chrono::milliseconds(1);
constexpr auto timer_slack = std::chrono::milliseconds(1);
constexpr long idle_connection_secs = 90;
// One socket read fills one caller buffer: larger reads gained nothing, smaller ones cost CPU.
constexpr long receive_buffer_bytes = 65'536;
constexpr long send_buffer_bytes = 65'536;

// The CURLOPT_IPRESOLVE value for the route's IP version.
long ip_resolve_option(IpVersion version)
{
    switch (version) {
    case IpVersion::V4:
        return CURL_IPRESOLVE_V4;
    case IpVersion::V6:
        return CURL_IPRESOLVE_V6;
    case IpVersion::Any:
        break;
    }
    return CURL_IPRESOLVE_WHATEVER;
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
        && set_option(easy, CURLOPT_PRIVATE, self)
        && set_option(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened)
        && set_option(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(client.shared.get()));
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

} // namespace

long to_curl_ms(Span span)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, LONG_MAX));
}

bool set_transfer_options(CURL* easy, const char* url, const NetworkRoute& route)
{
    bool set = set_option(easy, CURLOPT_URL, url) && set_option(easy, CURLOPT_NOSIGNAL, 1L)
        && set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https")
        && set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        && set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L)
        && set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(connect_timeout))
        && set_option(easy, CURLOPT_IPRESOLVE, ip_resolve_option(route.ip_version));
    if (!route.source_interface.empty())
        set = set && set_option(easy, CURLOPT_INTERFACE, route.source_interface.c_str());
    return set;
}

bool append_header(CurlHeaders& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release(); // the same list, one entry longer
    list.reset(grown);
    return true;
}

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

} // namespace brisklane::engine
