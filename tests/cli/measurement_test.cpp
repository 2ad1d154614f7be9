/*
 * Runs follow_worker through a table of combinations of a run and a stage and checks what its
 * outcome says. Each row picks the two callables, whether the stage is asked for alone and whether
 * the stop flag is already set. The expectations then cover three things together: the text that
 * ended the work early, the cancelled mark, and which directions have figures under load.
 */
#include "cli/measurement.hpp"
#include "support/stand_in_runners.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace brisklane::cli {
namespace {

using namespace std::chrono_literals;

// The command line's run goes through the app's worker with the run and the stage it is given:
// the stage after a completed run or alone, and whatever either leaves (a failure, a thrown
// exception, a stop) ends it with the text the report shows, never the process.
TEST(CliMeasurement, TheWorkerRunsTheStageAfterTheRunOrAloneAndGuardsIt)
{
    // Throws instead of returning a failure, so the rows using it show that an exception becomes
    // an ordinary text with "no stage" at its end.
    const StageRunner throwing_stage
        = [](const TestConfig&, const EventSender&, const CancelFlag&) -> Result<> {
        throw std::runtime_error("no stage");
    };
    struct Case {
        const char* name;
        bool stage_only;
        TestRunner runner;
        StageRunner stage;
        bool stopped;
        // Empty when the work ran to its end.
        std::optional<std::string> ended_early;
        bool download_working;
        bool upload_working;
    };
    // Rows with the stage alone pass failing_run on purpose: were the run started after all, its
    // own "Download failed" text would replace the expected one and the row would fail.
    const Case cases[] = {
        { "run, then stage", false, &test::complete_run, &test::complete_stage, false, std::nullopt, true,
            true },
        { "stage alone, the run never starts", true, &test::failing_run, &test::complete_stage, false,
            std::nullopt, true, true },
        { "the stage throws after the run", false, &test::complete_run, throwing_stage, false,
            "unexpected internal failure: no stage", false, false },
        { "the stage throws alone", true, &test::failing_run, throwing_stage, false,
            "unexpected internal failure: no stage", false, false },
        { "the stage fails in its upload", true, &test::failing_run, &test::failing_stage, false,
            "Responsiveness failed: HTTP 404 Not Found", true, false },
        { "the run fails, no stage", false, &test::failing_run, &test::complete_stage, false,
            "Download failed: HTTP status 500", false, false },
        { "stopped in the stage", true, &test::failing_run, &test::stage_until_cancelled, true, "Cancelled",
            false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.responsiveness = !c.stage_only;
        options.responsiveness_only = c.stage_only;
        TestConfig config { "http://127.0.0.1:9/down", "http://127.0.0.1:9/up", 5s };
        config.responsiveness = options.responsiveness;
        const CancelFlag cancel;
        // Set before the worker starts, so the row does not depend on the timing between two
        // threads.
        if (c.stopped) cancel.set();
        Terminal terminal(false);
        const auto outcome = follow_worker(config, options, cancel, terminal, c.runner, c.stage);
        EXPECT_EQ(ended_early(outcome), c.ended_early);
        EXPECT_EQ(outcome.cancelled, c.stopped);
        EXPECT_EQ(outcome.working.download.has_value(), c.download_working);
        EXPECT_EQ(outcome.working.upload.has_value(), c.upload_working);
        // The presence check above does not end the test, so this guard keeps an absent download
        // from being dereferenced.
        if (outcome.working.download) {
            EXPECT_EQ(
                outcome.working.download->capacity_mbps, test::sample_working(Phase::Download).capacity_mbps);
        }
    }
}

} // namespace
} // namespace brisklane::cli
