/*
 * Holds the libcurl settings common to the transfers, with helpers for time limits and header
 * lists. Options are set in a chain that stops at the first refusal, so a false result leaves a
 * handle partly configured and not fit to use.
 */
#include "engine/http/easy_options.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

namespace brisklane::engine {

namespace {

constexpr auto connect_timeout = std::chrono::seconds(10);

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
    if (!route.ca_file.empty()) set = set && set_option(easy, CURLOPT_CAINFO, route.ca_file.c_str());
    return set;
}

bool append_header(CurlHeaders& list, const std::string& line)
{
    // On failure the old list is untouched and still owned. On success `grown` is its head, so
    // ownership is released first; reset alone would free the very list it is given.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release(); // the same list, one entry longer
    list.reset(grown);
    return true;
}

} // namespace brisklane::engine
