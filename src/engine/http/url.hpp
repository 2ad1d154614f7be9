#pragma once

#include "base/result.hpp"
#include "base/route.hpp"

#include <optional>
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

// The check every request's URL passes before a socket is opened: only http and https are spoken,
// and anything libcurl cannot parse, or another scheme, is refused with the client's "builder
// error". Gives the value of the "host" field: the host, and the port when it is not the scheme's
// own.
[[nodiscard]] Result<std::string> check_url(std::string_view url);

// The absolute URL that `location` names, read relative to `base`; nothing when it names none.
[[nodiscard]] std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

} // namespace brisklane::engine
