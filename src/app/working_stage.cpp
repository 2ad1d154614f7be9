/*
 * Runs the working-conditions stage and turns what the engine reports into events on the run's
 * channel. The config's URLs and route go into the engine's settings, two callbacks send status
 * and progress while the engine call is under way, and finished directions are sent after it
 * returns. Opening, interval and final figures all pass through one conversion. The closing events
 * are left to the caller, which derives them from the returned result.
 */
#include "app/working_stage.hpp"

#include <cstddef>

namespace brisklane {

std::string working_status_text(Phase phase)
{
    return phase == Phase::Download ? "Measuring responsiveness (download)..."
                                    : "Measuring responsiveness (upload)...";
}

WorkingSnapshot working_snapshot(
    Phase phase, const engine::DirectionFigures& figures, std::uint64_t interval_limit)
{
    WorkingSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.intervals = figures.intervals;
    snapshot.interval_limit = static_cast<std::size_t>(interval_limit);
    snapshot.capacity_mbps = figures.capacity_mbps;
    snapshot.connections = figures.connections;
    snapshot.rpm = figures.rpm;
    snapshot.confidence = figures.confidence;
    snapshot.working_latency_ms = figures.working_latency_ms;
    // Calling `back()` on an empty list is undefined, so without intervals `interval_mbps` keeps
    // its 0.0; a list of 90 and 110 gives 110.
    if (!figures.goodput_per_interval_mbps.empty())
        snapshot.interval_mbps = figures.goodput_per_interval_mbps.back();
    return snapshot;
}

Result<> run_working_stage(const TestConfig& config, const EventSender& sender, const CancelFlag& cancel)
{
    return run_working_stage_within(config, engine::default_responsiveness_secs, sender, cancel);
}

Result<> run_working_stage_within(const TestConfig& config, std::uint64_t direction_secs,
    const EventSender& sender, const CancelFlag& cancel)
{
    engine::ResponsivenessSettings settings;
    settings.download_url = config.download_url;
    settings.upload_url = config.upload_url;
    settings.direction_secs = direction_secs;
    settings.route = config.route;
    // Seconds serve as the interval count, since an interval lasts one second: 20 gives a limit of
    // 20.
    const std::uint64_t limit = settings.direction_secs;

    // A send fails only once the window is gone, which has set the flag as well.
    const engine::DirectionStarted started = [&](Phase phase) {
        (void)sender.send(StatusText { working_status_text(phase) });
        // The first load connection opens at once; the figures follow after its first interval.
        engine::DirectionFigures opening;
        opening.connections = engine::inp_connections;
        (void)sender.send(WorkingProgress { working_snapshot(phase, opening, limit) });
    };
    const engine::ResponsivenessProgress progress
        = [&](Phase phase, const engine::DirectionFigures& figures) {
              (void)sender.send(WorkingProgress { working_snapshot(phase, figures, limit) });
          };
    engine::ResponsivenessFigures figures;
    // Figures come back through the reference, apart from `ended`, so the sends below test each
    // direction rather than success.
    auto ended = engine::run_responsiveness_stage(settings, cancel, figures, progress, started);
    if (figures.download)
        (void)sender.send(WorkingResult { working_snapshot(Phase::Download, *figures.download, limit) });
    if (figures.upload)
        (void)sender.send(WorkingResult { working_snapshot(Phase::Upload, *figures.upload, limit) });
    return ended;
}

} // namespace brisklane
