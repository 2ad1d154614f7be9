/*
 * Times how long tiny requests wait for their response head and condenses those waits into a
 * median and a jitter. measure_latency runs the probes strictly one after another and passes their
 * times, as seconds in the order taken, to summarize_latency; the jitter compares neighbours, so
 * sorting them first would change it. The first failed probe or a cancel abandons the measurement,
 * and samples already taken are discarded.
 */
#include "engine/run/latency_probe.hpp"

#include "engine/run/request_url.hpp"
#include "engine/run/server_timing.hpp"
#include "engine/run/statistics.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisklane::engine {

Request latency_probe_request(std::string url, bool size_in_url)
{
    Request request;
    request.method = Method::Get;
    request.url = std::move(url);
    // Without a size in the URL an ordinary file would come back whole; one byte is enough.
    if (!size_in_url) request.headers.emplace_back("range", "bytes=0-0");
    return request;
}

LatencyMeasurement summarize_latency(std::span<const double> samples_secs)
{
    return LatencyMeasurement {
        seconds_to_span(percentile(samples_secs, 0.5)),
        seconds_to_span(mean_successive_difference(samples_secs)),
    };
}

Result<Span> probe_latency_once(
    HttpClient& client, std::string_view download_url, bool size_in_url, const CancelFlag& cancel)
{
    // Built once outside the form, so a retry repeats the same cache-buster while the next probe
    // gets a new one.
    const std::string url = build_request_url(download_url, 0);
    const RequestForm form = [&url, size_in_url] { return latency_probe_request(url, size_in_url); };
    auto attempt = send_with_backoff(client, "Latency check", form, std::nullopt, cancel);
    if (!attempt) return fail(std::move(attempt).error());

    const Span processing = server_processing_time(attempt->response).value_or(Span::zero());
    // A head after 30 ms with 12 ms reported gives 18 ms; with 40 ms reported it gives zero. The
    // value is fixed before the body is drained, so body time does not count.
    const Span sample = std::max(attempt->time_to_head - processing, Span::zero());
    drain_body(std::move(attempt->response));
    return sample;
}

Result<LatencyMeasurement> measure_latency(
    HttpClient& client, std::string_view download_url, bool size_in_url, const CancelFlag& cancel)
{
    for (int i = 0; i < latency_warm_up_probes; ++i) {
        auto warm_up = probe_latency_once(client, download_url, size_in_url, cancel);
        if (!warm_up) return fail(std::move(warm_up).error());
    }

    std::vector<double> samples_secs;
    samples_secs.reserve(latency_measured_probes);
    for (int i = 0; i < latency_measured_probes; ++i) {
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        auto sample = probe_latency_once(client, download_url, size_in_url, cancel);
        if (!sample) return fail(std::move(sample).error());
        samples_secs.push_back(span_seconds(*sample));
        // The pause follows the last probe too, so pauses alone add at least 20 x 50 ms = 1 s.
        std::this_thread::sleep_for(latency_probe_pause);
    }

    return summarize_latency(samples_secs);
}

} // namespace brisklane::engine
