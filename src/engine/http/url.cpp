#include "engine/http/url.hpp"

#include "base/http_text.hpp"
#include "engine/http/curl_handles.hpp"
#include "engine/http/http_failure.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <utility>

namespace brisklane::engine {

namespace {

constexpr std::string_view scheme_end = "://";

// A scheme as RFC 3986 writes one: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text)
{
    const auto scheme_char
        = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; };
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front()))
        && std::ranges::all_of(text, scheme_char);
}

// The host as the URL writes it, without user information and port; libcurl reads "http:///x" as
// the host "x", which the user did not mean.
std::string_view written_host(std::string_view url)
{
    auto authority = url.substr(url.find(scheme_end) + scheme_end.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto closing = authority.find(']');
        return closing == std::string_view::npos ? authority : authority.substr(0, closing + 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::string_view parse_failure(CURLUcode code)
{
    switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
        return "the port is not a number from 0 to 65535";
    case CURLUE_BAD_HOSTNAME:
        return "the host name is not valid";
    case CURLUE_BAD_IPV6:
        return "the IPv6 address is not valid";
    case CURLUE_NO_HOST:
        return "no host name";
    default:
        return "not a valid URL";
    }
}

// Sets `handle` to `url`; libcurl's reason when it refuses it.
CURLUcode set_url(CURLU* handle, std::string_view url, unsigned int flags = 0)
{
    const std::string text(url);
    return curl_url_set(handle, CURLUPART_URL, text.c_str(), flags);
}

// One part of a parsed URL, or nothing when the URL lacks it.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK) return std::nullopt;
    const CurlText owned(raw);
    return std::string(owned.get());
}

bool is_ipv4_literal(const std::string& host)
{
    in_addr address {};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

} // namespace

Result<> check_request_url(std::string_view url, IpVersion ip_version)
{
    const auto scheme_at = url.find(scheme_end);
    if (scheme_at == std::string_view::npos || !is_scheme(url.substr(0, scheme_at)))
        return fail("missing http:// or https://");
    const auto scheme = ascii_lower_case(url.substr(0, scheme_at));
    if (scheme != "http" && scheme != "https") return fail(scheme + ":// is not http:// or https://");
    if (written_host(url).empty()) return fail("no host name");

    const CurlUrl handle(curl_url());
    if (!handle) return fail("not a valid URL");
    if (const auto code = set_url(handle.get(), url); code != CURLUE_OK)
        return fail(std::string(parse_failure(code)));
    // libcurl writes an IPv6 literal in brackets and an IPv4 one in its dotted form, whatever the
    // URL's spelling ("127.1", "0x7f.0.0.1").
    const auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return fail("no host name");
    if (ip_version == IpVersion::V4 && host->front() == '[')
        return fail(*host + " is an IPv6 address, and -4 allows IPv4 only");
    if (ip_version == IpVersion::V6 && is_ipv4_literal(*host))
        return fail(*host + " is an IPv4 address, and -6 allows IPv6 only");
    return {};
}

std::string request_url_host(std::string_view url)
{
    const CurlUrl handle(curl_url());
    if (!handle || set_url(handle.get(), url) != CURLUE_OK) return {};
    return url_part(handle.get(), CURLUPART_HOST).value_or(std::string {});
}

Result<std::string> check_url(std::string_view url)
{
    const CurlUrl handle(curl_url());
    if (!handle || set_url(handle.get(), url) != CURLUE_OK) return fail(std::string(builder_error));
    const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme) return fail(std::string(builder_error));
    if (*scheme != "http" && *scheme != "https") return fail(with_url(builder_error, url));
    auto host = url_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) return fail(with_url(builder_error, url));
    if (const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) *host += ':' + *port;
    return std::move(*host);
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location)
{
    const CurlUrl handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string_view target = trim_http_space(location);
    // A URL handle that holds a URL reads a relative one against it. Another scheme comes out as
    // it is, so that the next hop refuses it by name rather than this one ending as a 3xx.
    if (target.empty() || set_url(handle.get(), base) != CURLUE_OK
        || set_url(handle.get(), target, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return url_part(handle.get(), CURLUPART_URL);
}

} // namespace brisklane::engine
