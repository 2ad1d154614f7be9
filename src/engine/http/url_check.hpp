#pragma once

#include "base/result.hpp"
#include "base/route.hpp"

#include <string>
#include <string_view>

namespace brisklane::engine {

// Whether `url` can be the URL of a run's requests over `ip_version`: an http:// or https:// URL
// that libcurl parses, with a host, and not an address literal of the other IP family. The
// failure text says why not, in a few words, for a front end that checks a URL before any
// request; a run itself fails such a URL with the transfer's own texts.
[[nodiscard]] Result<> check_request_url(std::string_view url, IpVersion ip_version);

// The host of a URL that passed check_request_url, as libcurl normalises it (an IPv4 address in
// its dotted form, an IPv6 one in brackets).
[[nodiscard]] std::string request_url_host(std::string_view url);

} // namespace brisklane::engine
