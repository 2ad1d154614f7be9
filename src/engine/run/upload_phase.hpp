#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"
#include "engine/http/pattern_body_reader.hpp"
#include "engine/run/phase_loop.hpp"
#include "engine/run/phase_meter.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace brisklane::engine {

inline constexpr std::array<SizeStep, 5> upload_schedule { {
    { 100'000, 8 },
    { 1'000'000, 6 },
    { 10'000'000, 4 },
    { 25'000'000, 4 },
    { 50'000'000, 3 },
} };

// What every request of an upload phase shares: the payload every body is served from.
struct UploadPhase {
    HttpClient& client;
    std::string upload_url; // sent exactly as configured: no cache-buster, no size
    const CancelFlag& cancel;
    PhaseMeter& meter;
    std::shared_ptr<const UploadPayload> payload;
};

// One POST of `size` bytes. A body cut off by the deadline still counts what got across: what the
// peer had acknowledged where the platform tells, otherwise what was handed to the client.
[[nodiscard]] RequestOutcome upload_request(UploadPhase& phase, std::uint64_t size, Instant deadline);

// The whole upload phase over `schedule`, with a progress report considered after every request.
[[nodiscard]] Result<> run_upload_phase(
    UploadPhase& phase, std::span<const SizeStep> schedule = upload_schedule);

} // namespace brisklane::engine
