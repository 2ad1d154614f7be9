#pragma once

#include "base/result.hpp"
#include "engine/http/http_client.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisklane::engine {

// Redirects followed in a row; a request answered by one more fails.
inline constexpr int most_redirects = 10;

// Sends one request to one URL, without following a redirect, and returns once the head of its
// answer has arrived. A failure is the client's description, without a label.
using HopSender = std::function<Result<Response>(Request&)>;

// Sends `request` hop by hop until an answer is not a redirect to follow. A GET follows a 301,
// 302, 303, 307 or 308 to its location; a POST never does, so its redirect answer is its answer.
// The eleventh redirect in a row fails with "error following redirect for url (<url>)", naming
// the URL that answered with it.
[[nodiscard]] Result<Response> follow_redirects(Request request, const HopSender& send_hop);

// The absolute URL that `location` names, read relative to `base`; nothing when it names none.
[[nodiscard]] std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

} // namespace brisklane::engine
