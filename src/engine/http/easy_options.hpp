#pragma once

#include "base/route.hpp"
#include "base/time_span.hpp"
#include "engine/http/curl_handles.hpp"

#include <curl/curl.h>

#include <string>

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

} // namespace brisklane::engine
