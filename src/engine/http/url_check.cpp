/*
 * Judges a URL in two steps, first by its raw text and then by libcurl's parse, and turns each
 * refusal into a short reason. The text step covers the scheme and the written host; the parsed
 * step compares the normalised host with the IP version asked for. Both public functions parse
 * into a handle of their own and read the host through host_of, so nothing is kept between calls.
 */
#include "engine/http/url_check.hpp"

#include "engine/http/curl_handles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace brisklane::engine {

namespace {

constexpr std::string_view scheme_end = "://";

std::string lower_case(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(
        lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A scheme as RFC 3986 writes one: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text)
{
    // The parameter is unsigned because std::isalnum is undefined for the negative values a plain
    // char can hold.
    const auto scheme_char
        = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; };
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front()))
        && std::ranges::all_of(text, scheme_char);
}

// The host as the URL writes it, without user information and port; libcurl reads "http:///x" as
// the host "x", which the user did not mean.
std::string_view written_host(std::string_view url)
{
    // The URL must contain "://": without it, npos + 3 would wrap round to 2.
    auto authority = url.substr(url.find(scheme_end) + scheme_end.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets come before the port cut, since an IPv6 address has colons of its own. An unclosed
    // one is returned whole, not empty, which leaves the verdict to libcurl.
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

std::optional<std::string> host_of(CURLU* handle)
{
    char* raw = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
    const CurlText owned(raw);
    return std::string(owned.get());
}

// inet_pton takes only the full four-part form, so this needs the host as libcurl normalised it;
// "127.1" itself would not match.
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
    const auto scheme = lower_case(url.substr(0, scheme_at));
    if (scheme != "http" && scheme != "https") return fail(scheme + ":// is not http:// or https://");
    if (written_host(url).empty()) return fail("no host name");

    const CurlUrl handle(curl_url());
    if (!handle) return fail("not a valid URL");
    const std::string text(url);
    if (const auto code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return fail(std::string(parse_failure(code)));
    // libcurl writes an IPv6 literal in brackets and an IPv4 one in its dotted form, whatever the
    // URL's spelling ("127.1", "0x7f.0.0.1").
    const auto host = host_of(handle.get());
    if (!host || host->empty()) return fail("no host name");
    if (ip_version == IpVersion::V4 && host->front() == '[')
        return fail(*host + " is an IPv6 address, and -4 allows IPv4 only");
    // A host name passes for either version, as nothing is resolved here.
    if (ip_version == IpVersion::V6 && is_ipv4_literal(*host))
        return fail(*host + " is an IPv4 address, and -6 allows IPv6 only");
    return {};
}

std::string request_url_host(std::string_view url)
{
    const CurlUrl handle(curl_url());
    const std::string text(url);
    // Every failure gives an empty string, without a reason.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    return host_of(handle.get()).value_or(std::string {});
}

} // namespace brisklane::engine
