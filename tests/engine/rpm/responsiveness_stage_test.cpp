#include "engine/http/http_client.hpp"
#include "engine/rpm/responsiveness_stage.hpp"
#include "platform/interrupts.hpp"
#include "support/in_process_server.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace brisklane::engine {
namespace {

// Our server on 127.0.0.1, paced: all of the stage's connections, one client's, share the pace.
test::InProcessServer paced_server(std::uint64_t bytes_per_second)
{
    // Load connections end mid-body when a direction ends, as the server's own program expects.
    platform::ignore_broken_pipes();
    server::ServeSettings settings;
    settings.max_bytes = 10'000'000'000;
    settings.max_bytes_per_second = bytes_per_second;
    return test::InProcessServer(settings);
}

ResponsivenessSettings settings_for(const test::InProcessServer& server, std::uint64_t seconds)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ResponsivenessSettings settings;
    settings.download_url = base + "/__down";
    settings.upload_url = base + "/__up";
    settings.direction_secs = seconds;
    return settings;
}

// Runs the stage three seconds a direction against our server paced at `paced` bytes a second a
// connection, with the settings changed by `adjust` first, and hands each direction to `check`.
void run_paced(std::uint64_t paced, const std::function<void(ResponsivenessSettings&)>& adjust,
    const std::function<void(Phase, const DirectionFigures&)>& check)
{
    auto server = paced_server(paced);
    ASSERT_TRUE(server.started());
    auto settings = settings_for(server, 3);
    if (adjust) adjust(settings);
    ResponsivenessFigures figures;
    const auto ran = run_responsiveness_stage(settings, CancelFlag {}, figures);
    ASSERT_TRUE(ran) << ran.error();
    for (const Phase phase : { Phase::Download, Phase::Upload }) {
        SCOPED_TRACE(phase == Phase::Download ? "download" : "upload");
        const auto& direction = phase == Phase::Download ? figures.download : figures.upload;
        ASSERT_TRUE(direction.has_value());
        check(phase, *direction);
    }
}

TEST(ResponsivenessStage, RampsOneConnectionPerIntervalAndReportsBothDirections)
{
    // 200 kB/s for the client, its connections together: the probes' share of the capacity, not
    // their ceiling of 100 a second, sets their pace.
    constexpr std::uint64_t paced = 200'000;
    run_paced(paced, {}, [](Phase phase, const DirectionFigures& got) {
        EXPECT_EQ(got.intervals, 3U);
        EXPECT_EQ(got.connections_per_interval, (std::vector<int> { 1, 2, 3 }));
        EXPECT_EQ(got.connections, 3);
        EXPECT_EQ(got.replaced_connections, 0);
        // However many connections carry it, the client's pace is the capacity; an upload's
        // connections each have a receive window acknowledged ahead of it, which in a stage this
        // short reads well over the pace.
        const double paced_mbps = paced * 8.0 / 1e6;
        EXPECT_GT(got.capacity_mbps, 0.5 * paced_mbps);
        EXPECT_LT(got.capacity_mbps, 2.0 * paced_mbps);
        ASSERT_TRUE(got.rpm.has_value());
        EXPECT_GT(*got.rpm, 0.0);
        ASSERT_TRUE(got.working_latency_ms.has_value());
        EXPECT_NEAR(*got.working_latency_ms, 60000.0 / *got.rpm, 1e-6);
        ASSERT_TRUE(got.foreign_round_trip_ms.has_value());
        ASSERT_TRUE(got.loaded_round_trip_ms.has_value());
        EXPECT_NEAR(60000.0 / *got.rpm,
            60000.0 / ((60000.0 / *got.foreign_round_trip_ms + 60000.0 / *got.loaded_round_trip_ms) / 2.0),
            1e-6);
        EXPECT_EQ(got.confidence, Confidence::Low);
        // At least one probe a second; at most 5% of at most three paced connections, over
        // 2000 bytes a probe, a second, with one in flight at the end.
        EXPECT_GE(got.foreign_probes, 2U);
        const double most_per_second = probe_capacity_share * 3.0 * paced / 2000.0;
        EXPECT_LE(got.foreign_probes, static_cast<std::size_t>(3.0 * most_per_second) + 2U);
        // The paced body reaches the downloading client a segment every few milliseconds, and the
        // round trip its load connections report waits for that data, as data waits in a queue;
        // the client's own sending estimate would keep the handshake's few microseconds.
        if (phase == Phase::Download) {
            EXPECT_GT(*got.loaded_round_trip_ms, 1.0);
        }
    });
}

// Load requests far smaller than a direction: each connection sends request after request on
// itself. Every request must stop at its own size, or the server reads the next one's head from
// the last one's surplus, refuses it, and the bytes it then discards unpaced count as capacity.
TEST(ResponsivenessStage, EachLoadConnectionCarriesRequestAfterRequestAtItsPace)
{
    constexpr std::uint64_t paced = 200'000;
    const auto small_requests = [](ResponsivenessSettings& settings) {
        settings.download_bytes = 60'000;
        settings.upload_bytes = 60'000;
    };
    run_paced(paced, small_requests, [](Phase, const DirectionFigures& got) {
        EXPECT_EQ(got.replaced_connections, 0);
        EXPECT_EQ(got.connections, 3);
        // At most three paced connections' worth, with room for a request's head start.
        EXPECT_LT(got.capacity_mbps, 1.5 * 3.0 * paced * 8.0 / 1e6);
    });
}

// A paced server ends each of its writes with a short segment. Counted at the full segment size
// (64 KiB on loopback), those would read a third over the pace, second after second; only segments
// behind a gap count before they are read.
// The seconds are judged as they add up: a server thread that a loaded machine leaves waiting
// catches up with its pace afterwards, so one second may read low and the next as much high, but
// no server moves more, by any moment, than its pace allows since each body began.
TEST(ResponsivenessStage, NoSecondsReadMoreThanTheirPacedConnectionsCarried)
{
    constexpr double paced = 2'000'000;
    run_paced(static_cast<std::uint64_t>(paced), {}, [paced](Phase, const DirectionFigures& got) {
        ASSERT_EQ(got.goodput_per_interval_mbps.size(), got.connections_per_interval.size());
        double read_mbps = 0.0;
        double carried_mbps = 0.0;
        for (std::size_t i = 0; i < got.goodput_per_interval_mbps.size(); ++i) {
            SCOPED_TRACE(i);
            read_mbps += got.goodput_per_interval_mbps[i];
            carried_mbps += got.connections_per_interval[i] * paced * 8.0 / 1e6;
            // A request's head start and the pacer's first burst leave some room.
            EXPECT_LT(read_mbps, 1.15 * carried_mbps);
        }
    });
}

TEST(ResponsivenessStage, StopEndsItPromptly)
{
    auto server = paced_server(0);
    ASSERT_TRUE(server.started());
    const CancelFlag cancel;
    std::atomic<std::chrono::steady_clock::time_point::rep> stopped_at { 0 };
    int reports = 0;
    ResponsivenessFigures figures;
    const auto ran = run_responsiveness_stage(
        settings_for(server, 12), cancel, figures, [&](Phase, const DirectionFigures&) {
            // Stop as soon as the first interval reports, mid-download.
            ++reports;
            if (cancel.is_set()) return;
            stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
            cancel.set();
        });
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), cancelled_text);
    EXPECT_FALSE(figures.download.has_value());
    // Stop came on the stage's own thread, so its next turn sees it, whatever the load: no interval
    // ends after it. The stage's load then goes, in well under the generous bound below.
    EXPECT_EQ(reports, 1);
    EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at.load()), std::chrono::seconds(3));
}

TEST(ResponsivenessStage, FailsWhenNoLoadConnectionCanBeKept)
{
    auto server = paced_server(0);
    ASSERT_TRUE(server.started());
    auto settings = settings_for(server, 3);
    settings.download_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/missing";
    ResponsivenessFigures figures;
    const auto ran = run_responsiveness_stage(settings, CancelFlag {}, figures);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Responsiveness failed: HTTP 404 Not Found");
}

TEST(ResponsivenessStage, FailsWhenEveryLoadConnectionFailedBeforeItsTimeWasUp)
{
    // Each refusal takes long enough that only a few fit in the direction's one second, far fewer
    // than the failures in a row that end a direction at once.
    test::TestServer server;
    server.set_handler([](const test::RecordedRequest&) {
        test::Reply reply;
        reply.status = 503;
        reply.head_delay = std::chrono::milliseconds(300);
        return reply;
    });
    ResponsivenessSettings settings;
    settings.download_url = server.url("/__down");
    settings.upload_url = server.url("/__up");
    settings.direction_secs = 1;
    ResponsivenessFigures figures;
    const auto ran = run_responsiveness_stage(settings, CancelFlag {}, figures);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Responsiveness failed: HTTP 503 Service Unavailable");
    EXPECT_FALSE(figures.download.has_value());
}

} // namespace
} // namespace brisklane::engine
