#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/request.hpp"
#include "engine/http/response.hpp"
#include "engine/http/transfer.hpp"

#include <optional>

namespace brisklane::engine {

// Redirects followed in a row; a request answered by one more fails.
inline constexpr int most_redirects = 10;

// One attempt: sends the request and returns once the head of the final answer has arrived.
// Redirects are followed here rather than by libcurl, so that every hop carries the "host" field
// and the framing of its own URL and method. A GET follows a 301, 302, 303, 307 or 308 to its
// location; a POST never does, so its redirect answer is its answer. The eleventh redirect in a
// row fails with "error following redirect for url (<url>)", naming the URL that answered with it.
// A failure is the client's description, without a label.
[[nodiscard]] Result<Response> send_request(
    ClientState& client, Request request, std::optional<Instant> deadline, const CancelFlag& cancel);

} // namespace brisklane::engine
