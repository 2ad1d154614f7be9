#include "engine/http/redirect.hpp"

#include "base/http_text.hpp"
#include "engine/http/client_driver.hpp"
#include "engine/http/http_failure.hpp"
#include "engine/http/url.hpp"

#include <string>
#include <utility>

namespace brisklane::engine {

namespace {

bool is_redirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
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
    if (driven == Driven::Ended && state->result != CURLE_OK) {
        long os_error = 0;
        if (curl_easy_getinfo(state->easy.get(), CURLINFO_OS_ERRNO, &os_error) != CURLE_OK) os_error = 0;
        return fail(send_failure_text(state->result, state->foreign_reply, effective_url(*state), os_error));
    }
    // libcurl lets a connection that closes in the middle of the head end without a failure;
    // without its closing blank line there is no answer to go by.
    if (!state->head_done) return fail(with_url(sending_error, effective_url(*state)));
    return Response(std::move(state));
}

} // namespace

Result<Response> send_request(
    ClientState& client, Request request, std::optional<Instant> deadline, const CancelFlag& cancel)
{
    for (int followed = 0;; ++followed) {
        auto response = send_hop(client, request, deadline, cancel);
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
