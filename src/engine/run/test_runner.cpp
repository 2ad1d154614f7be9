/*
 * Runs one whole speed measurement through a single HTTP client: idle latency first, then a
 * download phase, then an upload phase. The figures collect in a MeasuredStages, the caller's or a
 * local one, and a stage's flag is set once its figures are in. Each transfer phase gets its own
 * PhaseMeter, which the phase fills and the rate is read from at the end, while an optional
 * LoadedLatencyProbe measures beside it. The first failure ends the run and is returned, with the
 * stages finished earlier still in the caller's struct.
 */
#include "engine/run/test_runner.hpp"

#include "engine/http/http_client.hpp"
#include "engine/http/pattern_body_reader.hpp"
#include "engine/run/latency_probe.hpp"
#include "engine/run/loaded_latency.hpp"
#include "engine/run/phase_meter.hpp"
#include "engine/run/request_url.hpp"

#include <optional>
#include <string>
#include <utility>

namespace brisklane::engine {

namespace {

// The latency probes that run beside one phase, when the run asks for them.
std::optional<LoadedLatencyProbe> loaded_probe_for(
    const TestConfig& config, HttpClient& client, bool size_in_url, const PhaseMeter& meter)
{
    if (!config.loaded_latency) return std::nullopt;
    return std::optional<LoadedLatencyProbe>(
        std::in_place, client, config.download_url, size_in_url, meter.started, meter.deadline());
}

// Copies the probe's latency and jitter into the two results in milliseconds. Without a probe, or
// when it has no result to give, both stay as they were, so a missing measurement is not reported
// as zero.
void store_loaded(const std::optional<LoadedLatencyProbe>& probe, std::optional<double>& latency_ms,
    std::optional<double>& jitter_ms)
{
    const auto measured = probe ? probe->result() : std::nullopt;
    if (!measured) return;
    latency_ms = span_ms(measured->latency);
    jitter_ms = span_ms(measured->jitter);
}

} // namespace

Result<TestResults> run_test(TestConfig config, const EventSender& sender, const CancelFlag& cancel)
{
    return run_test_with_schedules(std::move(config), sender, cancel, PhaseSchedules {});
}

// Builds a client of its own, so it needs no transfer phase around it; on failure `measured` is
// left untouched.
Result<> measure_idle_latency(const TestConfig& config, const CancelFlag& cancel, MeasuredStages& measured)
{
    auto client = build_http_client(config.phase_duration, config.route);
    if (!client) return fail(std::move(client).error());
    auto latency
        = measure_latency(*client, config.download_url, url_selects_size(config.download_url), cancel);
    if (!latency) return fail(std::move(latency).error());
    measured.figures.latency_ms = span_ms(latency->latency);
    measured.figures.jitter_ms = span_ms(latency->jitter);
    measured.latency = true;
    return {};
}

Result<TestResults> run_test_with_schedules(TestConfig config, const EventSender& sender,
    const CancelFlag& cancel, const PhaseSchedules& schedules, MeasuredStages* measured)
{
    MeasuredStages unused;
    MeasuredStages& stages = measured ? *measured : unused;
    TestResults& results = stages.figures;

    auto client = build_http_client(config.phase_duration, config.route);
    if (!client) return fail(std::move(client).error());

    // A failed send means the window is gone; the run carries on regardless.
    (void)sender.send(StatusText { "Measuring latency..." });
    const bool size_in_url = url_selects_size(config.download_url);
    auto latency = measure_latency(*client, config.download_url, size_in_url, cancel);
    if (!latency) return fail(std::move(latency).error());

    results.latency_ms = span_ms(latency->latency);
    results.jitter_ms = span_ms(latency->jitter);
    stages.latency = true;

    (void)sender.send(StatusText { "Testing download..." });
    {
        // The block ends the lives of the meter and the probe before the upload starts. Reading
        // the clock here gives the phase its own start, so the time spent on latency does not
        // count against it.
        PhaseMeter meter(Phase::Download, config.phase_duration, Clock::now(), sender);
        auto loaded = loaded_probe_for(config, *client, size_in_url, meter);
        DownloadPhase phase(*client, config.download_url, size_in_url, cancel, meter);
        auto done = run_download_phase(phase, schedules.download);
        if (!done) return fail(std::move(done).error());
        store_loaded(loaded, results.download_loaded_latency_ms, results.download_loaded_jitter_ms);
        results.download_mbps = meter.phase_rate();
        results.download_bytes = meter.bytes;
        stages.download = true;
    }

    (void)sender.send(StatusText { "Testing upload..." });
    {
        PhaseMeter meter(Phase::Upload, config.phase_duration, Clock::now(), sender);
        // The probes go to the download URL during the upload too, which is why `size_in_url`
        // still fits.
        auto loaded = loaded_probe_for(config, *client, size_in_url, meter);
        UploadPhase phase { *client, config.upload_url, cancel, meter, make_upload_payload() };
        auto done = run_upload_phase(phase, schedules.upload);
        if (!done) return fail(std::move(done).error());
        store_loaded(loaded, results.upload_loaded_latency_ms, results.upload_loaded_jitter_ms);
        results.upload_mbps = meter.phase_rate();
        // Includes the part of a body that the deadline cut off, as upload_request adds it to the
        // meter.
        results.upload_bytes = meter.bytes;
        stages.upload = true;
    }
    return results;
}

} // namespace brisklane::engine
