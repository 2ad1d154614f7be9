#include "shell/close_run.hpp"
#include "support/poll_until.hpp"
#include "support/stand_in_runners.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brisklane::shell {
namespace {

using namespace std::chrono_literals;

TEST(CloseRun, StopsTheRunAndWaitsOnlyAsLongAsTheWorkerNeeds)
{
    struct Case {
        const char* name;
        TestRunner runner;
        bool start;
        std::chrono::milliseconds limit;
        bool ended;
    };
    const Case cases[] = {
        // Nothing to wait for.
        { "idle", &test::complete_run, false, 0ms, true },
        // Ends on the flag: the wait ends with the worker, far inside the limit.
        { "stops on the flag", &test::run_until_cancelled, true, test::default_deadline, true },
        { "already finished", &test::failing_run, true, test::default_deadline, true },
        // Deaf to the flag: given up at the limit, not before.
        { "ignores the flag", &test::run_until_window_closes, true, 200ms, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeterApp app(c.runner);
        app.download_url = "http://127.0.0.1:9/down";
        app.upload_url = "http://127.0.0.1:9/up";
        if (c.start) app.start_run();
        const auto flag = app.cancel;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(stop_run_for_close(app, c.limit), c.ended);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (flag) {
            EXPECT_TRUE(flag->is_set());
        }
        if (!c.ended) {
            EXPECT_GE(waited, c.limit);
        }
    }
}

} // namespace
} // namespace brisklane::shell
