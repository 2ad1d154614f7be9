#include "engine/run/phase_meter.hpp"

#include "engine/run/statistics.hpp"

#include <algorithm>
#include <cassert>

namespace brisklane::engine {

double megabits_per_second(std::uint64_t bytes, Span time)
{
    return static_cast<double>(bytes) * 8.0 / (span_seconds(time) * 1'000'000.0);
}

PhaseMeter::PhaseMeter(Phase phase_, Span duration_, Instant started_, const EventSender& sender_)
    : duration(duration_)
    , started(started_)
    , last_report(started_)
    , sender(sender_)
    , phase(phase_)
{
}

namespace {

// A shaper on a slow uplink (a cable or DSL modem, a policer) keeps a bucket of bytes that it lets
// through at line speed once the link has idled: all of it after the download phase, a little
// after each request waits for its answer or stalls on a lost segment. Carried into a request a
// few times the bucket's size, that credit makes it read up to a fifth above what the link
// carries, and the 0.9 percentile picks exactly those requests. The credit is bounded in bytes, so
// requests ten times larger hardly feel it: what they sustained together is the most a small
// request may count at. Where nothing bursts, small requests are slower than large ones (head
// round trips, slow start) and no sample changes. The download keeps its plain percentile: its
// request time begins with the head's round trip, which outlasts what the bucket refilled in it.
std::vector<double> burst_proof_samples(
    const std::vector<double>& samples, const std::vector<PhaseMeter::SampledRequest>& sampled)
{
    std::uint64_t largest = 0;
    for (const auto& request : sampled)
        largest = std::max(largest, request.size);
    const auto small = [largest](const PhaseMeter::SampledRequest& request) {
        return request.size * PhaseMeter::burst_proof_factor <= largest;
    };
    std::uint64_t large_moved = 0;
    Span large_time { 0 };
    for (const auto& request : sampled) {
        if (small(request)) continue;
        large_moved += request.moved;
        large_time += request.time;
    }
    assert(sampled.size() == samples.size());
    std::vector<double> held(samples);
    if (large_time <= Span::zero()) return held;
    const double sustained_mbps = megabits_per_second(large_moved, large_time);
    for (std::size_t i = 0; i < held.size(); ++i)
        if (small(sampled[i])) held[i] = std::min(held[i], sustained_mbps);
    return held;
}

} // namespace

void PhaseMeter::record_request(std::uint64_t moved, Span request_time, std::uint64_t size)
{
    busy_time += request_time;
    if (request_time < min_sample_time) return;
    samples.push_back(megabits_per_second(moved, request_time));
    sampled.push_back(SampledRequest { size, moved, request_time });
}

double PhaseMeter::phase_rate() const
{
    if (!samples.empty() && phase == Phase::Upload)
        return percentile(burst_proof_samples(samples, sampled), 0.9);
    if (!samples.empty()) return percentile(samples, 0.9);
    if (busy_time > Span::zero()) return megabits_per_second(bytes, busy_time);
    return 0.0;
}

void PhaseMeter::report(bool forced, std::optional<double> current_mbps)
{
    report_at(Clock::now(), forced, current_mbps);
}

void PhaseMeter::report_at(Instant now, bool forced, std::optional<double> current_mbps)
{
    if (!forced && now - last_report < report_interval) return;
    const double mbps = current_mbps && samples.empty() ? *current_mbps : phase_rate();
    // A phase may overrun its budget by one read or one request; the bar must still end full,
    // not past its end.
    const Span elapsed = std::clamp(now - started, Span::zero(), duration);
    (void)sender.send(ProgressReport { ProgressSnapshot { elapsed, duration, mbps, bytes, phase } });
    last_report = now;
}

} // namespace brisklane::engine
