/*
 * Collects latency samples during a transfer as a small state machine that the client's drive hook
 * advances. Each tick first examines the probe in flight, then may start another, so at most one
 * exists at a time. Samples build up until result condenses them with the same summary as the idle
 * measurement.
 */
#include "engine/run/loaded_latency.hpp"

#include "engine/run/request_url.hpp"
#include "engine/run/server_timing.hpp"

#include <algorithm>
#include <utility>

namespace brisklane::engine {

LoadedLatencyProbe::LoadedLatencyProbe(
    HttpClient& client, std::string download_url, bool size_in_url, Instant started, Instant deadline)
    : m_client(client)
    , m_download_url(std::move(download_url))
    , m_size_in_url(size_in_url)
    , m_deadline(deadline)
    , m_next_start(started + probe_interval)
{
    // The hook holds this object's address, so the object must stay in place until the destructor
    // clears the hook.
    set_drive_hook(m_client, [this] { tick(Clock::now()); });
}

LoadedLatencyProbe::~LoadedLatencyProbe()
{
    set_drive_hook(m_client, {});
    m_probe.reset();
}

void LoadedLatencyProbe::tick(Instant now)
{
    if (m_probe) look_at_probe(now);
    if (m_probe || now >= m_deadline || now < m_next_start) return;

    // Counted from the actual start, so a late tick causes no catch-up burst: due at 400 ms but
    // started at 650, the next waits until 1050. Set before the request, so a failed start also
    // waits the full interval.
    m_next_start = now + probe_interval;
    auto started = start_side_request(
        m_client, latency_probe_request(build_request_url(m_download_url, 0), m_size_in_url));
    if (!started) return;
    m_probe.emplace(std::move(started).value());
    m_probe_sampled = false;
}

void LoadedLatencyProbe::look_at_probe(Instant now)
{
    Response& probe = *m_probe;
    // An answer that comes after the phase ended no longer says anything about the phase.
    if (now >= m_deadline) {
        m_probe.reset();
        return;
    }
    // The flag goes up before the status check, so a head is judged once even when it yields no
    // sample.
    if (!m_probe_sampled && probe.head_arrived()) {
        m_probe_sampled = true;
        const int status = probe.status();
        const auto to_answer = probe.request_to_first_byte();
        if (status >= 200 && status <= 299 && to_answer) {
            const Span processing = server_processing_time(probe).value_or(Span::zero());
            m_samples_secs.push_back(span_seconds(std::max(*to_answer - processing, Span::zero())));
        }
    }
    // The tiny body is let through to its end, so the probe's connection stays open for the next.
    if (probe.ended()) m_probe.reset();
}

std::optional<LatencyMeasurement> LoadedLatencyProbe::result() const
{
    if (m_samples_secs.size() < min_samples) return std::nullopt;
    return summarize_latency(m_samples_secs);
}

} // namespace brisklane::engine
