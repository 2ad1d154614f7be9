#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brisklane::engine {

// The largest single read of a response body, and the size of the caller's read buffer.
inline constexpr std::size_t max_body_read = 65'536;
using BodyBuffer = std::span<std::byte, max_body_read>;

enum class Method {
    Get,
    Post,
};

// A request body pulled by the client while it sends; the announced length is fixed up front.
// It may be pulled from a thread of the client's own. A failure aborts the request; the attempt
// loop then decides between "Cancelled" and "Phase duration reached" from the flag and the clock.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Writes at most `buffer.size()` bytes; 0 means the body is complete.
    virtual Result<std::size_t> pull(std::span<std::byte> buffer) = 0;
    // Called at most once, when the phase deadline cuts the request before its answer and the
    // platform can tell how much of the body the peer had acknowledged by then. What was pulled
    // but still sat in the client's or the kernel's buffers never crossed the link.
    virtual void cut_short(std::uint64_t acknowledged_bytes) { (void)acknowledged_bytes; }
};

// One attempt's request, built afresh for every attempt.
struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
    std::unique_ptr<BodySource> body; // uploads only
    std::uint64_t body_size = 0; // the announced content-length of `body`
    // Download and upload requests get the time left to the phase deadline (at least 1 ms) as
    // their own timeout; latency probes keep the client's overall timeout.
    bool timed = false;
};

using RequestForm = std::function<Request()>;

// Work that rides along with the client's transfers: it runs on the worker thread before every
// round of socket work that a send or a body read does, never from inside libcurl. It may start
// and release side requests, but never sends or reads through the client itself.
using DriveHook = std::function<void()>;

} // namespace brisklane::engine
