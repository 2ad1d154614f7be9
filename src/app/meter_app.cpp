/*
 * Runs a speed test on a detached worker thread and brings what it reports into the fields the
 * window shows. start_run hands the worker a channel's sender and a cancel flag; begin_frame
 * drains the receiver, so events are applied on the thread that calls it. Asking for a stop only
 * sets the flag: a started run ends when Finished or a closed channel is seen.
 */
#include "app/meter_app.hpp"

#include "engine/http/http_failure.hpp"
#include "engine/run/test_runner.hpp"

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace brisklane {

MeterApp::MeterApp(TestRunner runner, StageRunner stage)
    : m_runner(std::move(runner))
    , m_stage(std::move(stage))
{
}

MeterApp::MeterApp()
    : MeterApp(&engine::run_test)
{
}

RunState MeterApp::run_state() const
{
    if (!running) return RunState::Idle;
    return stop_requested ? RunState::Stopping : RunState::Running;
}

std::optional<std::chrono::milliseconds> MeterApp::frame_request() const
{
    // Events are only picked up in a frame, so a running test keeps asking for frames. Zero asks
    // for one at once, and no value means none is needed.
    if (running) return run_frame_interval;
    if (m_scroll_moved) return std::chrono::milliseconds::zero();
    return std::nullopt;
}

bool MeterApp::take_results_reveal()
{
    // Read and cleared in one step, so a finished run is revealed once.
    return std::exchange(m_reveal_results, false);
}

void apply_event(MeterApp& app, TestEvent event)
{
    std::visit(
        [&app](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StatusText>)
                app.status = std::move(e.text);
            else if constexpr (std::is_same_v<E, ProgressReport>)
                app.progress = e.snapshot;
            else if constexpr (std::is_same_v<E, RunResults>)
                app.results = e.results;
            else if constexpr (std::is_same_v<E, RunError>)
                // The window's status names what failed in the run's own words; the cause a
                // terminal prints on a line of its own is the command line's addition.
                app.status = "Error: " + std::string(engine::without_cause(e.text));
            else if constexpr (std::is_same_v<E, WorkingProgress>)
                app.working_progress = e.snapshot;
            else if constexpr (std::is_same_v<E, WorkingResult>)
                (e.figures.phase == Phase::Download ? app.working.download : app.working.upload) = e.figures;
        },
        std::move(event));
}

void MeterApp::apply_pending_events()
{
    if (!events) return;
    bool finished = false;
    bool disconnected = false;
    // Everything the worker sent since the last frame is applied in this frame, in order.
    for (;;) {
        auto received = events->try_recv();
        if (std::holds_alternative<ChannelEmpty>(received)) break;
        if (std::holds_alternative<ChannelDisconnected>(received)) {
            disconnected = true;
            break;
        }
        auto& event = std::get<TestEvent>(received);
        // apply_event has no branch for Finished, so it is noted here.
        if (std::holds_alternative<Finished>(event)) finished = true;
        apply_event(*this, std::move(event));
    }
    // A closed channel without Finished ends the run too; otherwise running would stay true for
    // ever.
    if (!finished && !disconnected) return;
    end_run();
    // The results card has just appeared, most likely below the bottom edge of a small window.
    m_reveal_results = results.has_value() && status == done_text;
}

void MeterApp::end_run()
{
    running = false;
    stop_requested = false;
    events.reset();
    cancel.reset();
}

void MeterApp::start_run()
{
    if (running) return;
    auto download = trim_white_space(download_url);
    auto upload = trim_white_space(upload_url);
    if (download.empty() || upload.empty()) {
        status = urls_required_text;
        return;
    }

    auto [sender, receiver] = make_channel<TestEvent>();
    CancelFlag flag;
    // A duration of 0 becomes one second.
    const auto secs = duration_secs < 1 ? std::uint64_t { 1 } : duration_secs;
    TestConfig config { std::move(download), std::move(upload),
        std::chrono::duration_cast<Span>(std::chrono::seconds(static_cast<std::int64_t>(secs))) };
    config.responsiveness = measure_responsiveness;

    events.emplace(std::move(receiver));
    // This copy and the worker's must share one state, or request_stop could not reach the run.
    cancel = flag;
    running = true;
    stop_requested = false;
    status = "Starting...";
    progress.reset();
    results.reset();
    working_progress.reset();
    working = {};

    try {
        // std::thread copies both runners, so the detached worker does not refer to this object.
        std::thread(
            run_worker_with_stage, std::move(sender), std::move(config), std::move(flag), m_runner, m_stage)
            .detach();
    } catch (const std::system_error& error) {
        // Without a worker nothing would ever end the run; end it here and say why.
        end_run();
        status = std::string("Error: could not start the measurement thread (") + error.what() + ")";
    }
}

void MeterApp::request_stop()
{
    // No flag means no run, so a late stop leaves the final status untouched.
    if (!cancel) return;
    cancel->set();
    stop_requested = true;
    status = "Cancelling...";
}

void MeterApp::begin_frame()
{
    m_scroll_moved = false;
    apply_pending_events();
}

} // namespace brisklane
