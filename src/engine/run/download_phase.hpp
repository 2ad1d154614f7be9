#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"
#include "engine/run/phase_loop.hpp"
#include "engine/run/phase_meter.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisklane::engine {

// Bodies grow step by step so that a slow link stops early and a fast one reaches sizes large
// enough to fill the pipe.
inline constexpr std::array<SizeStep, 6> download_schedule { {
    { 100'000, 10 },
    { 1'000'000, 8 },
    { 10'000'000, 6 },
    { 25'000'000, 4 },
    { 100'000'000, 3 },
    { 250'000'000, 2 },
} };

// What every request of a download phase shares. The read buffer is the only large allocation
// of the phase: made once, reused by every read, and no body is ever kept.
struct DownloadPhase {
    // The runner decides `size_in_url` once per run (url_selects_size), for the latency probes too.
    DownloadPhase(HttpClient& client, std::string download_url, bool size_in_url, const CancelFlag& cancel,
        PhaseMeter& meter);

    HttpClient& client;
    std::string download_url;
    bool size_in_url; // the URL names the size itself; else a range header asks for it
    const CancelFlag& cancel;
    PhaseMeter& meter;
    std::vector<std::byte> buffer;
};

// One GET of `size` bytes: reads at most `size` bytes in slices of at most 64 KiB, looking at the
// budget and the cancel flag before every read, and counts the bytes as they arrive.
[[nodiscard]] RequestOutcome download_request(DownloadPhase& phase, std::uint64_t size, Instant deadline);

// The whole download phase over `schedule`; the rate and bytes are then in the meter.
[[nodiscard]] Result<> run_download_phase(
    DownloadPhase& phase, std::span<const SizeStep> schedule = download_schedule);

} // namespace brisklane::engine
