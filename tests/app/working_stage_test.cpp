#include "app/working_stage.hpp"
#include "engine/http/http_client.hpp"
#include "platform/interrupts.hpp"
#include "support/in_process_server.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisklane {
namespace {

using namespace std::chrono_literals;

// The window's stage against our server: each direction begins with its status and a snapshot
// of one connection and no interval, and Stop in the middle of the download ends it promptly with
// "Cancelled" and no finished direction.
TEST(WorkingStage, BeginsEachDirectionWithItsStatusAndEndsPromptlyOnStop)
{
    // Load connections end mid-body when the stage stops, as the server's own program expects.
    platform::ignore_broken_pipes();
    server::ServeSettings settings;
    settings.max_bytes = 10'000'000'000;
    // Paced, so that the stage neither settles at once nor takes the machine.
    settings.max_bytes_per_second = 2'000'000;
    test::InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const TestConfig config { base + "/__down", base + "/__up", 5s };

    auto [sender, receiver] = make_channel<TestEvent>();
    const CancelFlag cancel;
    std::optional<Result<>> ended;
    std::atomic<bool> done { false };
    std::thread stage([&, events = std::move(sender)] {
        ended = run_working_stage(config, events, cancel);
        done = true;
    });

    std::vector<TestEvent> events;
    const auto first_interval = [&] {
        for (auto received = receiver.try_recv(); std::holds_alternative<TestEvent>(received);
             received = receiver.try_recv())
            events.push_back(std::get<TestEvent>(std::move(received)));
        const auto* last = events.empty() ? nullptr : std::get_if<WorkingProgress>(&events.back());
        return last != nullptr && last->snapshot.intervals >= 1;
    };
    const bool reported = test::poll_until(first_interval);
    const auto stopped_at = std::chrono::steady_clock::now();
    cancel.set();
    EXPECT_TRUE(test::poll_until([&] { return done.load(); }));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    stage.join();
    ASSERT_TRUE(reported);

    ASSERT_GE(events.size(), 3u);
    const auto* status = std::get_if<StatusText>(&events[0]);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text, "Measuring responsiveness (download)...");
    const auto* opening = std::get_if<WorkingProgress>(&events[1]);
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(opening->snapshot.phase, Phase::Download);
    EXPECT_EQ(opening->snapshot.intervals, 0u);
    EXPECT_EQ(opening->snapshot.interval_limit, engine::default_responsiveness_secs);
    EXPECT_EQ(opening->snapshot.connections, 1);
    EXPECT_FALSE(opening->snapshot.rpm.has_value());
    const auto& first = std::get<WorkingProgress>(events.back()).snapshot;
    EXPECT_EQ(first.phase, Phase::Download);
    EXPECT_GT(first.capacity_mbps, 0.0);
    EXPECT_GE(first.connections, 1);

    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error(), cancelled_text);
    // Nothing after the stop but what was sent before it: no direction finished.
    for (auto received = receiver.try_recv(); std::holds_alternative<TestEvent>(received);
         received = receiver.try_recv())
        EXPECT_FALSE(std::holds_alternative<WorkingResult>(std::get<TestEvent>(received)));
    // The stage looks at the flag every 20 ms, but a loaded machine may leave the stage's thread
    // and this one waiting; a stage that went on with its load would take its twelve seconds.
    EXPECT_LT(took, 3s);
    RecordProperty(
        "stopped_after_ms", std::to_string(std::chrono::duration<double, std::milli>(took).count()));
}

} // namespace
} // namespace brisklane
