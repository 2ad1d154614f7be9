/*
 * Turns the finished requests of one phase into a rate and sends progress at a limited pace.
 * Requests feed a busy time and rate samples, and reports read both back through phase_rate.
 */
#include "engine/phase_meter.hpp"

#include "engine/statistics.hpp"

#include <algorithm>

namespace brisklane::engine {

double megabits_per_second(std::uint64_t bytes, Span time)
{
    // The time must not be zero; 1,250,000 bytes in one second give 10.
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

void PhaseMeter::record_request(std::uint64_t moved, Span request_time)
{
    busy_time += request_time;
    // A shorter request still counts towards busy_time, which phase_rate falls back on while there
    // are no samples.
    if (request_time >= min_sample_time) samples.push_back(megabits_per_second(moved, request_time));
}

double PhaseMeter::phase_rate() const
{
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
    // An unforced report that comes too early is dropped, not queued, and leaves last_report as it
    // was.
    if (!forced && now - last_report < report_interval) return;
    // The caller's live rate counts only until the first sample exists.
    const double mbps = current_mbps && samples.empty() ? *current_mbps : phase_rate();
    // A phase may overrun its budget by one read or one request; the bar must still end full,
    // not past its end.
    const Span elapsed = std::clamp(now - started, Span::zero(), duration);
    (void)sender.send(ProgressReport { ProgressSnapshot { elapsed, duration, mbps, bytes, phase } });
    last_report = now;
}

} // namespace brisklane::engine
