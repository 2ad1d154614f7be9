#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/http/curl_handles.hpp"
#include "engine/http/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisklane::engine {

// A span as libcurl's milliseconds, rounded up and at least 1.
[[nodiscard]] long to_curl_ms(Span span);

template<class T>
bool set_option(CURL* easy, CURLoption option, T value)
{
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// The options every transfer of the program sets, whichever driver moves it: the URL, HTTP/1.1
// over http or https only, verified peers, no signals, the connect timeout and the route. False
// when libcurl refuses one. `url` must outlive the handle's next use.
[[nodiscard]] bool set_transfer_options(CURL* easy, const char* url, const NetworkRoute& route);

// Adds one header line ("name: value") to `list`; false when libcurl runs out of memory, which
// leaves the list as it was.
[[nodiscard]] bool append_header(CurlHeaders& list, const std::string& line);

// Only http and https are spoken; anything libcurl cannot parse, or another scheme, is refused
// before a socket is opened. Gives the value of the "host" field: the host, and the port when it
// is not the scheme's own.
[[nodiscard]] Result<std::string> check_url(std::string_view url);

// Which connections a request may use: the main transfers' own, or those kept for side requests.
enum class Pool {
    Main,
    Side,
};

// Builds one request to one URL and hands it to the multi handle; whoever drives the client next
// sends it. A failure is the client's description, without a label.
[[nodiscard]] Result<std::unique_ptr<ResponseState>> attach_request(ClientState& client, Request& request,
    std::optional<Instant> deadline, const CancelFlag& cancel, Pool pool);

} // namespace brisklane::engine
