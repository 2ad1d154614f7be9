#pragma once

#include "app/run_defaults.hpp"
#include "app/run_worker.hpp"
#include "app/trim.hpp"
#include "app/working_stage.hpp"
#include "base/cancel_flag.hpp"
#include "base/events.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisklane {

// While a run is going the window redraws this often even without input, so that events reach
// the screen within one interval.
inline constexpr std::chrono::milliseconds run_frame_interval { 50 };

enum class RunState {
    Idle,
    Running,
    Stopping,
};

// The run state the window owns, and the controller that turns clicks into runs and the worker's
// events into that state.
class MeterApp {
public:
    // `stage` is the working-conditions stage that follows a run when `measure_responsiveness` is on.
    explicit MeterApp(TestRunner runner, StageRunner stage = &run_working_stage);
    MeterApp();

    std::optional<TestResults> results;
    std::optional<EventReceiver> events;
    std::string download_url { default_download_url };
    std::string upload_url { default_upload_url };
    std::string status { "Ready" };
    std::optional<ProgressSnapshot> progress;
    std::uint64_t duration_secs = default_duration_secs;
    // Off unless the user turns it on; it affects the next run, as the duration does.
    bool measure_responsiveness = false;
    // The running direction of the working-conditions stage; shown in place of `progress` once set.
    std::optional<WorkingSnapshot> working_progress;
    // The stage's finished directions, shown under `results`.
    WorkingResults working;
    std::optional<CancelFlag> cancel;
    bool running = false;
    bool stop_requested = false;

    [[nodiscard]] RunState run_state() const;

    // What a frame does before the screen is drawn: the scroll the last frame asked for is shown
    // by now, and the worker's events are applied.
    void begin_frame();

    // The event half of a frame: drains the channel in order and ends the run on `Finished` or a
    // disconnected channel.
    void apply_pending_events();

    void start_run();
    void request_stop();

    // The delay after which the shell should draw again without input, or none.
    [[nodiscard]] std::optional<std::chrono::milliseconds> frame_request() const;

    // For the screen: true in the first frame drawn after a run ended with "Done", and only then,
    // so that the results are brought into view once and the user may scroll away from them.
    [[nodiscard]] bool take_results_reveal();
    // For the screen: it moved its scroll, which only the next frame shows, so that frame is
    // wanted at once even when nothing else asks for one.
    void scroll_moved() { m_scroll_moved = true; }

private:
    void end_run();

    TestRunner m_runner;
    StageRunner m_stage;
    bool m_reveal_results = false;
    bool m_scroll_moved = false;
};

// Applies one event to the run state; `Finished` is the caller's business.
void apply_event(MeterApp& app, TestEvent event);

} // namespace brisklane
