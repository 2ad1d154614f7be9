#pragma once

#include "base/events.hpp"
#include "base/time_span.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace brisklane::engine {

// Bytes moved in a time, in megabits (1,000,000 bits) per second; the time must be above zero.
[[nodiscard]] double megabits_per_second(std::uint64_t bytes, Span time);

// The accounting of one transfer phase: throughput samples, time spent in requests, bytes moved,
// and the throttled progress reports. Created when the phase begins and dropped when it ends;
// used only on the worker thread.
class PhaseMeter {
public:
    // Requests shorter than this yield no sample: their timing is too coarse to trust as a rate.
    static constexpr Span min_sample_time = std::chrono::milliseconds(10);
    // An upload sample from a request this many times smaller than the phase's largest sampled
    // request counts at most at the rate those largest requests sustained (see phase_rate).
    static constexpr std::uint64_t burst_proof_factor = 10;
    // Progress reports go out at most this often, however fast the reads are.
    static constexpr Span report_interval = std::chrono::milliseconds(250);

    PhaseMeter(Phase phase, Span duration, Instant started, const EventSender& sender);

    std::vector<double> samples; // megabits per second, one per request of at least 10 ms
    // What each sample was taken from, in the same order: the bytes asked for, the bytes moved and
    // the request's time.
    struct SampledRequest {
        std::uint64_t size = 0;
        std::uint64_t moved = 0;
        Span time { 0 };
    };
    std::vector<SampledRequest> sampled;
    Span duration; // the phase's budget
    Instant started;
    Instant last_report;
    Span busy_time { 0 };
    const EventSender& sender;
    std::uint64_t bytes = 0;
    Phase phase;

    // Adds the request's time to busy_time and, when it lasted at least 10 ms, its rate to samples.
    // `size` is what the request asked for; a request cut short moved less.
    void record_request(std::uint64_t moved, Span request_time, std::uint64_t size);
    void record_request(std::uint64_t moved, Span request_time)
    {
        record_request(moved, request_time, moved);
    }

    // The 0.9 percentile of the samples; without samples the bytes over the busy time; else 0.
    // In the upload phase the samples of small requests are first held to what the largest
    // requests sustained.
    [[nodiscard]] double phase_rate() const;

    // Sends one ProgressReport unless an unforced report comes less than 250 ms after the last
    // one. The offered current rate is shown only while there is no sample yet.
    void report(bool forced, std::optional<double> current_mbps = std::nullopt);
    void report_at(Instant now, bool forced, std::optional<double> current_mbps = std::nullopt);

    // When the budget is spent: the same instant for every request of the phase.
    [[nodiscard]] Instant deadline() const { return started + duration; }
    [[nodiscard]] bool budget_spent(Instant now) const { return now - started >= duration; }
};

} // namespace brisklane::engine
