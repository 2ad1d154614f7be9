#include "engine/http/redirect.hpp"

#include "base/http_text.hpp"
#include "engine/http/curl_handles.hpp"

#include <utility>

namespace brisklane::engine {

namespace {

constexpr std::string_view redirect_error = "error following redirect";

bool is_redirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

} // namespace

std::optional<std::string> resolve_location(std::string_view base, std::string_view location)
{
    CurlUrl handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string base_text(base);
    const std::string location_text(trim_http_space(location));
    // A URL handle that holds a URL reads a relative one against it. Another scheme comes out as
    // it is, so that the next hop refuses it by name rather than this one ending as a 3xx.
    if (location_text.empty() || curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK
        || curl_url_set(handle.get(), CURLUPART_URL, location_text.c_str(), CURLU_NON_SUPPORT_SCHEME)
            != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
    const CurlText owned(raw);
    return std::string(owned.get());
}

Result<Response> follow_redirects(Request request, const HopSender& send_hop)
{
    for (int followed = 0;; ++followed) {
        auto response = send_hop(request);
        if (!response) return response;
        // An upload's body is pulled once from its source and cannot go again; a redirect that
        // turned it into a bodiless GET would have a moved upload URL count bytes that went nowhere.
        if (request.method == Method::Post || !is_redirect(response->status())) return response;
        // The location is read from the head: libcurl names the target of an answer it does not
        // follow only once that answer's body is over, and a redirect page may still be on its way.
        const auto location = response->header("location");
        auto target = location ? resolve_location(request.url, *location) : std::nullopt;
        if (!target) return response;
        if (followed == most_redirects) return fail(with_url(redirect_error, request.url));
        request.url = std::move(*target);
    }
}

} // namespace brisklane::engine
