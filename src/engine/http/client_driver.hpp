#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/request.hpp"
#include "engine/http/transfer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brisklane::engine {

// Stop must take effect promptly even while a request waits for a slow server.
inline constexpr auto longest_poll = std::chrono::milliseconds(100);
// A transfer waiting on a silent peer looks at the flag twice as often, so that Stop is seen
// within 100 ms even when waking up takes a while on a busy machine.
inline constexpr auto transfer_poll = longest_poll / 2;

// Which connections a request may use: the main transfers' own, or those kept for side requests.
enum class Pool {
    Main,
    Side,
};

// Builds one request to one URL and hands it to the client's multi handle; whoever drives the
// client next sends it. A failure is the client's description, without a label.
[[nodiscard]] Result<std::unique_ptr<ResponseState>> attach_request(ClientState& client, Request& request,
    std::optional<Instant> deadline, const CancelFlag& cancel, Pool pool);

enum class Driven {
    Ready,
    Ended,
    Cancelled,
};

// Runs the transfer until `ready` holds, it ends or the flag is set. It sleeps in the kernel
// between socket events, never longer than `transfer_poll`, so the flag is seen in time. When the
// library cannot move the transfers any more, the transfer ends as a failed send.
Driven drive(ResponseState& state, const std::function<bool()>& ready);

// Lets libcurl end a transfer whose body is all in, so that its connection goes back to the pool
// instead of being closed: the next request then skips a new handshake and TCP slow start. No
// network wait is involved, so the bound is only a guard.
void finish_arrived_body(ResponseState& state);

// Moves the side requests in flight for up to `most`. libcurl times an answer when it reads it, so
// a side request left alone through a long wait would be timed at the wait's end. The drive hook
// is not run: no new side request starts while nothing else is on the path. A failure says that
// the library could not move them.
[[nodiscard]] Result<> drive_side_requests(MultiOwner& shared, Span most);

} // namespace brisklane::engine
