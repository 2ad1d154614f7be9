#pragma once

#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"

#include <optional>
#include <string_view>

namespace brisklane::engine {

// The processing time a server reports in a "server-timing" value: the first total entry
// ("cfreqdur" or "cfrequestduration"), or else the sum of the "cfspeed..." entries, in
// milliseconds. None when the value names neither, is unreadable, or reports 0.01 ms or less.
// A report beyond the range of a span saturates to the largest span, so it behaves like any
// other report longer than the measured time instead of being ignored.
[[nodiscard]] std::optional<Span> parse_server_timing(std::string_view value);

// parse_server_timing of the response's first "server-timing" header; the body is untouched.
[[nodiscard]] std::optional<Span> server_processing_time(const Response& response);

} // namespace brisklane::engine
