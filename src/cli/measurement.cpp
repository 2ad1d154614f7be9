#include "cli/measurement.hpp"

#include "app/run_defaults.hpp"
#include "app/working_stage.hpp"
#include "base/events.hpp"
#include "cli/exit_status.hpp"
#include "cli/human_results.hpp"
#include "cli/run_history.hpp"
#include "cli/run_report.hpp"
#include "engine/run/test_runner.hpp"
#include "platform/interrupts.hpp"
#include "platform/terminal.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace brisklane::cli {

namespace {

// How long the main thread waits for the worker's next event before it looks at Ctrl-C and redraws
// the progress line; the window's frame interval, so both front ends feel the same.
constexpr std::chrono::milliseconds event_wait { 50 };

// The one status line of the working-conditions stage; the window names each direction instead.
constexpr const char* stage_status_text = "Measuring responsiveness...";

// Follows the worker's events on the main thread, which alone writes to the terminal.
class EventFollower {
public:
    EventFollower(
        const Options& options, bool stage_follows_run, const CancelFlag& cancel, Terminal& terminal)
        : m_options(options)
        , m_stage_follows_run(stage_follows_run)
        , m_cancel(cancel)
        , m_terminal(terminal)
        , m_in_stage(options.responsiveness_only)
    {
    }

    // Drains the events until the worker has finished, looking at Ctrl-C between waits.
    Outcome follow(EventReceiver& events)
    {
        for (;;) {
            look_at_interrupt();
            auto received = events.recv_for(event_wait);
            if (std::holds_alternative<ChannelDisconnected>(received)) break;
            if (std::holds_alternative<ChannelEmpty>(received)) {
                show_pending_progress();
                continue;
            }
            auto& event = std::get<TestEvent>(received);
            if (std::holds_alternative<Finished>(event)) break;
            std::visit([this](const auto& taken) { take(taken); }, event);
        }
        m_terminal.clear_progress();
        return std::move(m_outcome);
    }

private:
    void look_at_interrupt()
    {
        if (!platform::interrupt_received() || m_cancel.is_set()) return;
        m_cancel.set();
        m_terminal.end_progress_line();
        m_terminal.status("Cancelling...");
    }

    // The progress line is drawn when the events pause, so that a burst of reports draws it once.
    // After Ctrl-C it is not drawn again under "Cancelling...": the figures stop there.
    void show_pending_progress()
    {
        if (m_pending_progress && !m_cancel.is_set()) m_terminal.progress_line(*m_pending_progress);
        m_pending_progress.reset();
    }

    void take(const StatusText& status)
    {
        const bool cancelled = status.text == cancelled_text;
        const bool done = status.text == done_text;
        if (cancelled && m_cancel.is_set()) m_outcome.cancelled = true;
        if (done) m_outcome.completed = true;
        // The stage's own texts name each direction for the window's status line; here the one
        // line printed as the stage began stands for them. How it ended is said as after a run.
        if (m_in_stage && !cancelled && !done) return;
        show_pending_progress();
        m_terminal.status(status.text);
    }

    void take(const ProgressReport& report)
    {
        if (m_options.progress_json) write_progress_json(phase_progress_json(report.snapshot));
        m_pending_progress = phase_progress_line(report.snapshot);
    }

    // The run's figures are kept by the runner itself; its results mark the end of the run and the
    // start of a stage that follows. "Done" waits for the worker, which says it once the stage has
    // ended too: only then is everything asked for measured.
    void take(const RunResults&)
    {
        if (!m_stage_follows_run) return;
        show_pending_progress();
        m_terminal.status(stage_status_text);
        m_in_stage = true;
    }

    void take(const RunError& error) { m_outcome.error = error.text; }

    // `follow` stops at it.
    void take(const Finished&) { }

    void take(const WorkingProgress& progress)
    {
        // A direction's opening snapshot has no interval yet; its lines start with the first one.
        if (progress.snapshot.intervals == 0) return;
        if (m_options.progress_json) write_progress_json(working_progress_json(progress.snapshot));
        m_pending_progress = working_progress_line(progress.snapshot);
    }

    void take(const WorkingResult& result)
    {
        auto& direction
            = result.figures.phase == Phase::Download ? m_outcome.working.download : m_outcome.working.upload;
        direction = result.figures;
    }

    const Options& m_options;
    bool m_stage_follows_run;
    const CancelFlag& m_cancel;
    Terminal& m_terminal;
    bool m_in_stage;
    std::optional<std::string> m_pending_progress;
    Outcome m_outcome;
};

// Starts the worker thread; a thread the system refuses gives the reason.
Result<std::thread> start_worker(EventSender sender, const TestConfig& config, const Options& options,
    const CancelFlag& cancel, TestRunner runner, StageRunner stage)
{
    // Ctrl-C is for the main thread: the worker (and any thread it starts) must not take it, so
    // that no system call of the transfer is cut short by it.
    const platform::InterruptsHeldBack held_back;
    try {
        if (options.responsiveness_only)
            return std::thread(run_stage_worker, std::move(sender), config, cancel, std::move(stage));
        return std::thread(
            run_worker_with_stage, std::move(sender), config, cancel, std::move(runner), std::move(stage));
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
}

// Writes what was measured in the chosen format, then why it ended early if it did; returns the
// exit status.
int report(bool cancelled, const RunRecord& record, const Options& options)
{
    const bool has_figures = record.measured.latency
        || (record.responsiveness != nullptr && record.responsiveness->download.has_value());
    // A run that failed before its first stage finished has nothing to show but its failure,
    // except in a metrics file, which is rewritten after every run and must show a failed one too.
    if (!options.format) {
        print_results(record.measured, record.config.loaded_latency);
        if (record.responsiveness != nullptr) {
            const auto idle
                = record.measured.latency ? std::optional(record.measured.figures.latency_ms) : std::nullopt;
            print_responsiveness(*record.responsiveness, idle);
        } else if (record.measured.upload && !record.error) {
            print_full_load_hint();
        }
    } else if (!record.error || has_figures || options.format == MachineFormat::Prometheus) {
        std::fputs(format_run(*options.format, record).c_str(), stdout);
    }
    if (!record.error) return exit_success;
    // On a terminal the figures come before the failure.
    std::fflush(stdout);
    if (cancelled) return exit_interrupted;
    std::fprintf(stderr, "Error: %s\n", record.error->c_str());
    return exit_run_failed;
}

} // namespace

std::optional<std::string> ended_early(const Outcome& outcome)
{
    if (outcome.error) return outcome.error;
    if (outcome.cancelled) return std::string(cancelled_text);
    if (outcome.completed) return std::nullopt;
    // A worker that ended without a closing event is a failure of ours, not of the network.
    return "the measurement ended without a result";
}

Outcome follow_worker(const TestConfig& config, const Options& options, const CancelFlag& cancel,
    Terminal& terminal, TestRunner runner, StageRunner stage)
{
    terminal.status(options.responsiveness_only ? stage_status_text : "Starting...");
    auto [sender, receiver] = make_channel<TestEvent>();
    auto worker
        = start_worker(std::move(sender), config, options, cancel, std::move(runner), std::move(stage));
    if (!worker) {
        Outcome refused;
        refused.error = "could not start the measurement thread (" + worker.error() + ")";
        return refused;
    }
    auto outcome = EventFollower(options, config.responsiveness, cancel, terminal).follow(receiver);
    worker->join();
    return outcome;
}

int measure(const TestConfig& config, const Options& options)
{
    platform::catch_interrupts();
    Terminal terminal(!options.format && platform::standard_error_is_terminal());
    const CancelFlag cancel;
    const auto started = std::chrono::system_clock::now();
    // The worker keeps the figures of each finished stage of the run here, for a run that fails or
    // is stopped later; they are read only after it has been joined.
    engine::MeasuredStages measured;
    TestRunner runner
        = [&measured](TestConfig run_config, const EventSender& events, const CancelFlag& flag) {
              return engine::run_test_with_schedules(std::move(run_config), events, flag, {}, &measured);
          };
    // Alone, the stage is read against an idle latency of its own, measured first as a run's is.
    StageRunner stage
        = [direction_secs = options.responsiveness_secs, alone = options.responsiveness_only, &measured](
              const TestConfig& stage_config, const EventSender& events, const CancelFlag& flag) -> Result<> {
        if (alone) {
            if (auto idle = engine::measure_idle_latency(stage_config, flag, measured); !idle) return idle;
        }
        return run_working_stage_within(stage_config, direction_secs, events, flag);
    };
    const auto outcome
        = follow_worker(config, options, cancel, terminal, std::move(runner), std::move(stage));
    const bool stage_asked = options.responsiveness || options.responsiveness_only;
    const RunRecord record { config, started, measured, ended_early(outcome),
        stage_asked ? &outcome.working : nullptr, !options.responsiveness_only };
    const auto confirm_run = [&config, &options] {
        auto confirming = options;
        confirming.history.alerts.confirming = true;
        return measure(config, confirming);
    };
    return record_if_asked(
        record, options.history, report(outcome.cancelled && !outcome.error, record, options), confirm_run);
}

} // namespace brisklane::cli
