#include "app/meter_app.hpp"
#include "support/poll_until.hpp"
#include "support/stand_in_runners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace brisklane {
namespace {

using namespace std::chrono_literals;
using test::poll_until;

// Applies the worker's events frame by frame, as the window does, until the run has ended.
bool finish_run(MeterApp& app)
{
    // The result has to be asserted by the caller: it is how a test learns that the run never
    // ended.
    return poll_until([&] {
        app.apply_pending_events();
        return !app.running;
    });
}

// The first event of the current run, taken straight from the channel.
TestEvent first_event(MeterApp& app)
{
    // Needs a started run, since `events` is empty otherwise. The event is removed from the
    // channel, so a later apply_pending_events does not see it and the app's status does not show
    // it.
    auto received = app.events->recv_for(test::default_deadline);
    if (auto* event = std::get_if<TestEvent>(&received)) return std::move(*event);
    // ADD_FAILURE records the failure but does not leave the function, so a value is still needed.
    // Finished is not the StatusText that the callers assert next, so they stop there.
    ADD_FAILURE() << "no event arrived";
    return Finished {};
}

// One blank URL is enough to refuse the start, whichever of the two it is. The last case has only
// an em space and a no-break space as its download URL, so blank means blank after Unicode
// trimming, not just an empty string.
TEST(RunController, EmptyOrBlankUrlsStartNothing)
{
    struct Case {
        const char* download;
        const char* upload;
    };
    const Case cases[] = {
        { "", "http://127.0.0.1:9/up" },
        { "http://127.0.0.1:9/down", "" },
        { "   ", "http://127.0.0.1:9/up" },
        { "http://127.0.0.1:9/down", " \t\r\n" },
        { "\xE2\x80\x83\xC2\xA0", "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.download) + "|" + c.upload);
        MeterApp app(&test::complete_run);
        app.download_url = c.download;
        app.upload_url = c.upload;
        // Figures of a supposed earlier run, put in place so that the checks below can tell a
        // refused start from a real one, which clears both.
        app.results = test::sample_results();
        app.progress = test::sample_snapshot();
        app.start_run();
        EXPECT_EQ(app.status, "Download and upload URLs are required.");
        EXPECT_EQ(app.run_state(), RunState::Idle);
        EXPECT_FALSE(app.events.has_value());
        EXPECT_FALSE(app.cancel.has_value());
        // An earlier run's figures stay on screen.
        EXPECT_TRUE(app.results.has_value());
        EXPECT_TRUE(app.progress.has_value());
        // The field keeps its blanks: trimming is not written back to what the user typed.
        EXPECT_EQ(app.download_url, c.download);
    }
}

TEST(RunController, TrimsTheUrlsOnlyInTheConfig)
{
    MeterApp app(&test::echo_config);
    app.download_url = "  http://127.0.0.1:9/down\t";
    app.upload_url = "\nhttp://127.0.0.1:9/up \xE3\x80\x80";
    app.start_run();
    // Read before the first apply_pending_events, which would take the event out of the channel.
    // The text is the config as the worker received it, with the phase seconds in third place; 10
    // is the app's default duration.
    const auto event = first_event(app);
    ASSERT_TRUE(std::holds_alternative<StatusText>(event));
    EXPECT_EQ(std::get<StatusText>(event).text, "http://127.0.0.1:9/down|http://127.0.0.1:9/up|10|0");
    EXPECT_EQ(app.download_url, "  http://127.0.0.1:9/down\t");
    EXPECT_EQ(app.upload_url, "\nhttp://127.0.0.1:9/up \xE3\x80\x80");
    // Lets the worker finish before the app goes out of scope, here and in the tests below.
    EXPECT_TRUE(finish_run(app));
}

TEST(RunController, PhaseDurationIsTheChosenWholeSecondsAndAtLeastOne)
{
    const std::pair<std::uint64_t, const char*> cases[]
        = { { 0, "1" }, { 1, "1" }, { 5, "5" }, { 30, "30" } };
    // A duration of 0 reaches the worker as 1, while 1, 5 and 30 pass unchanged.
    for (const auto& [duration_secs, secs] : cases) {
        SCOPED_TRACE(duration_secs);
        MeterApp app(&test::echo_config);
        app.download_url = "http://127.0.0.1:9/down";
        app.upload_url = "http://127.0.0.1:9/up";
        app.duration_secs = duration_secs;
        app.start_run();
        const auto event = first_event(app);
        ASSERT_TRUE(std::holds_alternative<StatusText>(event));
        EXPECT_EQ(std::get<StatusText>(event).text,
            std::string("http://127.0.0.1:9/down|http://127.0.0.1:9/up|") + secs + "|0");
        EXPECT_TRUE(finish_run(app));
    }
}

TEST(RunController, StartClearsResultsAndProgressAtOnce)
{
    // This runner goes on until Stop, so the run cannot end while the state is being checked.
    MeterApp app(&test::run_until_cancelled);
    app.results = test::sample_results();
    app.progress = test::sample_snapshot();
    app.status = "Done";
    app.start_run();
    // No event has been applied yet, so everything checked from here on was set by start_run
    // itself, whatever the worker has sent meanwhile.
    EXPECT_EQ(app.run_state(), RunState::Running);
    EXPECT_EQ(app.status, "Starting...");
    EXPECT_FALSE(app.results.has_value());
    EXPECT_FALSE(app.progress.has_value());
    EXPECT_TRUE(app.events.has_value());
    ASSERT_TRUE(app.cancel.has_value());
    EXPECT_FALSE(app.cancel->is_set());
    // While a run is on, the app asks for a new frame within 50 ms, so that pending events are
    // picked up without user input.
    EXPECT_EQ(app.frame_request(), 50ms);

    // A second Start while running changes nothing.
    app.status = "Testing download...";
    app.start_run();
    // A start that took effect would have put the status back to "Starting...".
    EXPECT_EQ(app.status, "Testing download...");

    // Without this the runner would never return and finish_run would run into its deadline.
    app.request_stop();
    EXPECT_TRUE(finish_run(app));
}

// The three ways a run ends, each through the real worker thread.
TEST(RunController, RunEndsWithTheOutcomeOfTheRunner)
{
    struct Case {
        const char* name;
        TestRunner runner;
        bool press_stop;
        const char* status;
        bool has_results;
        bool has_progress;
    };
    const Case cases[] = {
        { "completed", &test::complete_run, false, "Done", true, true },
        { "failed", &test::failing_run, false, "Error: Download failed: HTTP status 500", false, false },
        { "stopped", &test::run_until_cancelled, true, "Cancelled", false, false },
        { "stop after completion", &test::complete_despite_stop, true, "Done", true, false },
    };
    // The last case shows that the runner's outcome decides, not the button: Stop was pressed, but
    // the runner completed, so the status is "Done" and the results are kept. Only the first case
    // has a snapshot at the end, since start_run leaves `progress` empty until a report is
    // applied.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeterApp app(c.runner);
        app.start_run();
        if (c.press_stop) {
            // Comes before any event is applied, so the app still counts as running even if the
            // worker has already finished. That makes the Stopping checks below independent of
            // timing.
            app.request_stop();
            EXPECT_EQ(app.run_state(), RunState::Stopping);
            EXPECT_EQ(app.status, "Cancelling...");
            EXPECT_TRUE(app.cancel->is_set());
        }
        ASSERT_TRUE(finish_run(app));
        EXPECT_EQ(app.run_state(), RunState::Idle);
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.results.has_value(), c.has_results);
        EXPECT_EQ(app.progress.has_value(), c.has_progress);
        // The channel and the cancel flag belong to one run; both are dropped when it ends, and
        // the app no longer asks for frames.
        EXPECT_FALSE(app.events.has_value());
        EXPECT_FALSE(app.cancel.has_value());
        EXPECT_FALSE(app.frame_request().has_value());
    }
}

// With the checkbox on, the working-conditions stage follows a completed run on the same worker,
// and its outcome is the run's; the six results stay whatever the stage does. Off, or after a run
// that did not complete, the stage never starts.
TEST(RunController, TheStageFollowsACompletedRunOnlyWhenAskedFor)
{
    struct Case {
        const char* name;
        TestRunner runner;
        StageRunner stage;
        bool measure;
        bool stop_in_stage;
        const char* status;
        bool has_results;
        bool download_working;
        bool upload_working;
    };
    const StageRunner throwing_stage
        = [](const TestConfig&, const EventSender&, const CancelFlag&) -> Result<> {
        // An exception that left a thread's function would end the whole process. The cases below
        // expect it as an ordinary error status instead, with the exception's text at the end.
        throw std::runtime_error("no stage");
    };
    // The last two flags show that directions count separately: a stage that fails in its upload
    // still leaves the download figures in place, next to the error status. The last case pairs a
    // failing run with a stage that would succeed, so any working figures there would mean that
    // the stage had started.
    const Case cases[] = {
        { "off", &test::complete_run, &test::complete_stage, false, false, "Done", true, false, false },
        { "on", &test::complete_run, &test::complete_stage, true, false, "Done", true, true, true },
        { "on, the stage fails in its upload", &test::complete_run, &test::failing_stage, true, false,
            "Error: Responsiveness failed: HTTP 404 Not Found", true, true, false },
        { "on, stopped in the stage", &test::complete_run, &test::stage_until_cancelled, true, true,
            "Cancelled", true, false, false },
        { "on, the stage throws", &test::complete_run, throwing_stage, true, false,
            "Error: unexpected internal failure: no stage", true, false, false },
        { "on, the run fails", &test::failing_run, &test::complete_stage, true, false,
            "Error: Download failed: HTTP status 500", false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeterApp app(c.runner, c.stage);
        app.measure_responsiveness = c.measure;
        app.start_run();
        if (c.stop_in_stage) {
            // The stage's first snapshot is the last event before it waits for Stop; its status
            // comes just before it, and a worker that gets no processor in between leaves a frame
            // that shows the status without the snapshot.
            ASSERT_TRUE(poll_until([&] {
                // Applied one frame at a time until the snapshot shows, as finish_run would wait
                // for an end that comes only after Stop.
                app.apply_pending_events();
                return app.working_progress.has_value();
            }));
            EXPECT_EQ(app.status, "Measuring responsiveness (download)...");
            EXPECT_TRUE(app.results.has_value()) << "the run's results come before its stage";
            EXPECT_EQ(app.working_progress->phase, Phase::Download);
            // The run itself is complete by now, so this stop ends only the stage: the status
            // becomes "Cancelled", but the results stay.
            app.request_stop();
        }
        ASSERT_TRUE(finish_run(app));
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.results.has_value(), c.has_results);
        EXPECT_EQ(app.working.download.has_value(), c.download_working);
        EXPECT_EQ(app.working.upload.has_value(), c.upload_working);
        if (!c.measure) {
            EXPECT_FALSE(app.working_progress.has_value());
        }
        EXPECT_FALSE(app.frame_request().has_value());

        // The next run starts without the last one's stage figures.
        app.start_run();
        EXPECT_FALSE(app.working_progress.has_value());
        EXPECT_FALSE(app.working.download.has_value() || app.working.upload.has_value());
        // The stage that waits for Stop would otherwise hold up this second run as well. Its final
        // status is not checked.
        app.request_stop();
        ASSERT_TRUE(finish_run(app));
    }
}

// The worker's events in order: the run's results, then the stage's statuses and snapshots, then
// each finished direction, then "Done" and `Finished`.
TEST(RunController, TheStagesEventsComeBetweenTheResultsAndDone)
{
    // There is no MeterApp here: the worker function runs on this thread and returns once it has
    // sent everything. The channel therefore has to hold all sixteen events before the first one
    // is read.
    auto [sender, receiver] = make_channel<TestEvent>();
    TestConfig config { "http://127.0.0.1:9/down", "http://127.0.0.1:9/up", 5s };
    config.responsiveness = true;
    run_worker_with_stage(
        std::move(sender), std::move(config), CancelFlag {}, &test::complete_run, &test::complete_stage);
    std::vector<std::string> got;
    for (;;) {
        auto received = receiver.try_recv();
        auto* event = std::get_if<TestEvent>(&received);
        // Anything but an event means that the channel is drained. The worker has already
        // returned, so there is nothing to wait for.
        if (event == nullptr) break;
        // Each event becomes a short text, so that one comparison covers the kinds, their order
        // and their number, and a failure prints both lists.
        std::visit(
            [&got](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                // The branches have to be `if constexpr`: `e` has a different type in each
                // instantiation, and a plain `if` would not compile where a member such as `text`
                // is missing. A kind not named here, such as RunError, becomes "other" and fails
                // the comparison.
                if constexpr (std::is_same_v<E, StatusText>)
                    got.push_back(e.text);
                else if constexpr (std::is_same_v<E, RunResults>)
                    got.emplace_back("results");
                else if constexpr (std::is_same_v<E, WorkingProgress>)
                    got.push_back("progress " + std::string(phase_name(e.snapshot.phase)) + " "
                        + std::to_string(e.snapshot.intervals));
                else if constexpr (std::is_same_v<E, WorkingResult>)
                    got.push_back("result " + std::string(phase_name(e.figures.phase)));
                else if constexpr (std::is_same_v<E, Finished>)
                    got.emplace_back("finished");
                else if constexpr (std::is_same_v<E, ProgressReport>)
                    got.emplace_back("phase progress");
                else
                    got.emplace_back("other");
            },
            *event);
    }
    // The number after a phase is the snapshot's interval count, and each direction opens with 0.
    // Both direction results come after the upload's last snapshot, not each after its own
    // direction.
    const std::vector<std::string> expected { "Measuring latency...", "Testing download...", "phase progress",
        "Testing upload...", "phase progress", "results", "Measuring responsiveness (download)...",
        "progress Download 0", "progress Download 6", "Measuring responsiveness (upload)...",
        "progress Upload 0", "progress Upload 12", "result Download", "result Upload", "Done", "finished" };
    EXPECT_EQ(got, expected);
}

// The stage alone sends no results: its own events, then the closing ones as after a run, the
// failure of a stage that throws among them.
TEST(RunController, TheStageAloneEndsWithTheClosingEventsOfARun)
{
    const StageRunner throwing_stage
        = [](const TestConfig&, const EventSender&, const CancelFlag&) -> Result<> {
        throw std::runtime_error("no stage");
    };
    struct Case {
        const char* name;
        StageRunner stage;
        bool stopped;
        const char* closing;
        std::size_t working_results;
    };
    const Case cases[] = {
        { "completed", &test::complete_stage, false, "Done", 2 },
        { "fails in its upload", &test::failing_stage, false,
            "Error: Responsiveness failed: HTTP 404 Not Found", 1 },
        { "stopped", &test::stage_until_cancelled, true, "Cancelled", 0 },
        { "throws", throwing_stage, false, "Error: unexpected internal failure: no stage", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_channel<TestEvent>();
        const CancelFlag cancel;
        // Set before the call, because the worker runs on this thread: a stage that waits for the
        // flag would never return, and nothing could set it later.
        if (c.stopped) cancel.set();
        run_stage_worker(std::move(sender),
            TestConfig { "http://127.0.0.1:9/down", "http://127.0.0.1:9/up", std::chrono::seconds(5) },
            cancel, c.stage);
        std::vector<TestEvent> events;
        for (auto received = receiver.try_recv(); std::holds_alternative<TestEvent>(received);
             received = receiver.try_recv())
            events.push_back(std::get<TestEvent>(std::move(received)));
        // Has to be an ASSERT, which leaves the test: with fewer than two events, the index
        // `size() - 2` below would wrap around.
        ASSERT_GE(events.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<Finished>(events.back()));
        // The closing event is the last but one, just before Finished. It is a StatusText after
        // success or a stop and a RunError after a failure. RunError carries the bare message, so
        // the prefix that the app shows is added here for the comparison.
        const auto& closing = events[events.size() - 2];
        if (const auto* status = std::get_if<StatusText>(&closing))
            EXPECT_EQ(status->text, c.closing);
        else if (const auto* error = std::get_if<RunError>(&closing))
            EXPECT_EQ("Error: " + error->text, c.closing);
        else
            ADD_FAILURE() << "no closing status or failure";
        // Counts finished directions: 2 for a complete stage, 1 when only the download got
        // through, 0 when it was stopped or threw. The cast matches count_if's signed result.
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                      [](const TestEvent& event) { return std::holds_alternative<WorkingResult>(event); }),
            static_cast<std::ptrdiff_t>(c.working_results));
        EXPECT_TRUE(std::none_of(events.begin(), events.end(),
            [](const TestEvent& event) { return std::holds_alternative<RunResults>(event); }));
    }
}

TEST(RunController, CompletedRunKeepsTheLastSnapshotAndTheResults)
{
    MeterApp app(&test::complete_run);
    app.start_run();
    ASSERT_TRUE(finish_run(app));
    ASSERT_TRUE(app.results.has_value());
    EXPECT_EQ(app.results->download_bytes, test::sample_results().download_bytes);
    EXPECT_EQ(app.results->latency_ms, test::sample_results().latency_ms);
    ASSERT_TRUE(app.progress.has_value());
    // The report applied last is the upload's, and the end of the run does not clear it.
    EXPECT_EQ(app.progress->phase, Phase::Upload);
    EXPECT_EQ(app.progress->bytes, test::sample_snapshot().bytes);
}

TEST(RunController, StopWithoutARunDoesNothing)
{
    MeterApp app(&test::complete_run);
    app.request_stop();
    // A stop that took effect would show "Cancelling..." instead.
    EXPECT_EQ(app.status, "Ready");
    EXPECT_EQ(app.run_state(), RunState::Idle);
}

// Events that arrive between two frames are all applied in the next one, in order, and the run
// ends in that same frame on `Finished` or on a channel whose worker is gone.
TEST(RunController, AppliesEveryPendingEventInOrderInOneFrame)
{
    struct Case {
        const char* name;
        std::vector<TestEvent> events;
        bool sender_gone;
        const char* status;
        bool running_after;
        bool has_results;
    };
    const TestResults results = test::sample_results();
    // A RunError only sets the status, and the run goes on until Finished or a closed channel; a
    // later status even replaces the error. Of a message with a cause, only the first line reaches
    // the status: the text from the line break on is left out.
    const Case cases[] = {
        { "statuses then finished",
            { StatusText { "Measuring latency..." }, StatusText { "Testing download..." }, Finished {} },
            false, "Testing download...", false, false },
        { "error after status", { StatusText { "Testing upload..." }, RunError { "Upload failed: timeout" } },
            false, "Error: Upload failed: timeout", true, false },
        { "status after error", { RunError { "x" }, StatusText { "Cancelled" } }, false, "Cancelled", true,
            false },
        { "error with a cause",
            { RunError { "Download failed: error sending request for url (http://h/)\nCause: the server "
                         "refused the connection" } },
            false, "Error: Download failed: error sending request for url (http://h/)", true, false },
        { "complete", { RunResults { results }, StatusText { "Done" }, Finished {} }, false, "Done", false,
            true },
        { "disconnected without finished", { StatusText { "Testing download..." } }, true,
            "Testing download...", false, false },
        { "disconnected after results", { RunResults { results } }, true, "Starting...", false, true },
        { "nothing yet", {}, false, "Starting...", true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeterApp app(&test::complete_run);
        auto [sender, receiver] = make_channel<TestEvent>();
        // Puts the app into the state of a started run by hand. With no worker, the events below
        // are all waiting before the single apply_pending_events call.
        app.events.emplace(std::move(receiver));
        app.cancel = CancelFlag {};
        app.running = true;
        app.status = "Starting...";
        for (const auto& event : c.events)
            ASSERT_TRUE(sender.send(event));
        if (c.sender_gone) {
            // Moved into a local so that the sender is destroyed at the end of this block and the
            // channel closes; `sender` itself would live until the end of the iteration. Events
            // already sent must still be applied before the closed channel ends the run.
            const EventSender gone = std::move(sender);
        }
        app.apply_pending_events();
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.running, c.running_after);
        // The channel and the cancel flag have to go in the same frame as `running`, neither
        // earlier nor later.
        EXPECT_EQ(app.events.has_value(), c.running_after);
        EXPECT_EQ(app.cancel.has_value(), c.running_after);
        EXPECT_EQ(app.results.has_value(), c.has_results);
    }
}

TEST(RunController, LastProgressReportOfAFrameIsShown)
{
    MeterApp app(&test::complete_run);
    auto [sender, receiver] = make_channel<TestEvent>();
    app.events.emplace(std::move(receiver));
    app.running = true;
    ASSERT_TRUE(sender.send(ProgressReport { { 1s, 10s, 10.0, 100, Phase::Download } }));
    // Both reports wait for the same frame, so the second replaces the first: 200 bytes are shown,
    // not 100. Neither report ends the run.
    ASSERT_TRUE(sender.send(ProgressReport { { 2s, 10s, 20.0, 200, Phase::Download } }));
    app.apply_pending_events();
    ASSERT_TRUE(app.progress.has_value());
    EXPECT_EQ(app.progress->bytes, 200u);
    EXPECT_TRUE(app.running);
}

} // namespace
} // namespace brisklane
