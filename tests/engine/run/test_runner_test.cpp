#include "app/meter_app.hpp"
#include "engine/run/test_runner.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;

// Small schedules keep a whole run against the loopback short; the stages are the real ones.
const SizeStep small_download[] = { { 100'000, 2 }, { 1'000'000, 2 } };
const SizeStep small_upload[] = { { 100'000, 2 }, { 1'000'000, 2 } };

Result<TestResults> run_small_test(TestConfig config, const EventSender& sender, const CancelFlag& cancel)
{
    return run_test_with_schedules(std::move(config), sender, cancel, { small_download, small_upload });
}

// Many requests of each size, so that a connection dropped after any one of them shows.
const SizeStep many_requests[] = { { 100'000, 4 }, { 1'000'000, 8 } };

Result<TestResults> run_many_requests(TestConfig config, const EventSender& sender, const CancelFlag& cancel)
{
    // The loaded-latency probes keep a connection of their own; what is counted here is the main
    // transfers' (the probes' own test checks that the two never mix).
    config.loaded_latency = false;
    return run_test_with_schedules(std::move(config), sender, cancel, { many_requests, many_requests });
}

std::optional<std::uint64_t> bytes_parameter(const std::string& target)
{
    const auto at = target.find("bytes=");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = target.data() + at + 6;
    std::from_chars(begin, target.data() + target.size(), value);
    return value;
}

// Which stage of a run a request belongs to, seen from the server.
enum class Stage { Latency, Download, Upload };

Stage stage_of(const RecordedRequest& request)
{
    if (request.method == "POST") return Stage::Upload;
    return bytes_parameter(request.target).value_or(0) == 0 ? Stage::Latency : Stage::Download;
}

// A speed-test peer: GET answers the asked number of bytes, POST swallows the body. A stage can
// be made to fail or to trigger Stop when its first request arrives.
struct Peer {
    std::optional<Stage> fail_in;
    int fail_status = 0;
    std::optional<Stage> stop_in;
    // Download bodies trickle out so slowly that the phase's budget cuts them off.
    bool crawling_downloads = false;
    CancelFlag cancel;

    static Peer stopping_in(Stage stage)
    {
        Peer peer;
        peer.stop_in = stage;
        return peer;
    }
    static Peer failing_in(Stage stage, int status)
    {
        Peer peer;
        peer.fail_in = stage;
        peer.fail_status = status;
        return peer;
    }

    TestServer::Handler handler()
    {
        return [fail_in = fail_in, fail_status = fail_status, stop_in = stop_in,
                   crawling = crawling_downloads, cancel = cancel](const RecordedRequest& request) {
            const Stage stage = stage_of(request);
            if (stop_in == stage) cancel.set();
            Reply reply;
            if (fail_in == stage) {
                reply.status = fail_status;
                return reply;
            }
            if (request.method == "GET") reply.body_bytes = bytes_parameter(request.target).value_or(0);
            if (crawling && stage == Stage::Download) {
                reply.chunk_bytes = 10'000;
                reply.chunk_delay = 500ms;
            }
            return reply;
        };
    }
};

// The events of one run in a compact form; progress reports are checked separately.
struct RunLog {
    std::vector<std::string> sequence;
    std::vector<std::pair<std::string, ProgressSnapshot>> progress; // with the stage text before it
    std::optional<TestResults> results;
};

RunLog run_against(
    Peer& peer, TestServer& server, Span phase_duration = 5s, TestRunner runner = &run_small_test)
{
    server.set_handler(peer.handler());
    auto [sender, receiver] = make_channel<TestEvent>();
    TestConfig config { server.url("/__down"), server.url("/__up"), phase_duration };
    std::thread worker(run_worker, std::move(sender), std::move(config), peer.cancel, runner);

    RunLog log;
    std::string stage;
    const auto limit = Clock::now() + 120s;
    while (Clock::now() < limit) {
        auto received = receiver.recv_for(1s);
        if (std::holds_alternative<ChannelDisconnected>(received)) break;
        auto* event = std::get_if<TestEvent>(&received);
        if (!event) continue;
        if (auto* status = std::get_if<StatusText>(event)) {
            stage = status->text;
            log.sequence.push_back(status->text);
        } else if (auto* report = std::get_if<ProgressReport>(event)) {
            log.progress.emplace_back(stage, report->snapshot);
        } else if (auto* results = std::get_if<RunResults>(event)) {
            log.results = results->results;
            log.sequence.push_back("results");
        } else if (auto* error = std::get_if<RunError>(event)) {
            log.sequence.push_back("error: " + error->text);
        } else {
            log.sequence.push_back("finished");
        }
    }
    worker.join();
    return log;
}

TEST(TestRunner, EventSequencesOfCompletedStoppedAndFailedRuns)
{
    using Sequence = std::vector<std::string>;
    const std::string latency = "Measuring latency...";
    const std::string download = "Testing download...";
    const std::string upload = "Testing upload...";
    struct Case {
        const char* name;
        Peer peer;
        Sequence sequence;
    };
    const Case cases[] = {
        { "completed", Peer {}, { latency, download, upload, "results", "Done", "finished" } },
        { "stopped while measuring latency", Peer::stopping_in(Stage::Latency),
            { latency, "Cancelled", "finished" } },
        { "stopped while downloading", Peer::stopping_in(Stage::Download),
            { latency, download, "Cancelled", "finished" } },
        { "stopped while uploading", Peer::stopping_in(Stage::Upload),
            { latency, download, upload, "Cancelled", "finished" } },
        { "latency probe answered 404", Peer::failing_in(Stage::Latency, 404),
            { latency, "error: Latency check failed: HTTP 404 Not Found", "finished" } },
        { "download answered 500", Peer::failing_in(Stage::Download, 500),
            { latency, download, "error: Download failed: HTTP 500 Internal Server Error", "finished" } },
        { "upload refused with 405", Peer::failing_in(Stage::Upload, 405),
            { latency, download, upload, "error: Upload failed: HTTP 405 Method Not Allowed", "finished" } },
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const RunLog log = run_against(c.peer, server);
        EXPECT_EQ(log.sequence, c.sequence);
        // Progress belongs to the stage announced before it.
        for (const auto& [stage, snapshot] : log.progress) {
            if (snapshot.phase == Phase::Download)
                EXPECT_EQ(stage, download);
            else
                EXPECT_EQ(stage, upload);
            EXPECT_LE(snapshot.elapsed, snapshot.duration);
        }
    }
}

TEST(TestRunner, ACompletedRunReportsBothPhasesAndAllSixValues)
{
    Peer peer;
    TestServer server;
    const RunLog log = run_against(peer, server);
    ASSERT_TRUE(log.results);
    const TestResults& results = *log.results;
    EXPECT_EQ(results.download_bytes, 2'200'000u);
    EXPECT_EQ(results.upload_bytes, 2'200'000u);
    EXPECT_GT(results.download_mbps, 0.0);
    EXPECT_GT(results.upload_mbps, 0.0);
    EXPECT_GT(results.latency_ms, 0.0);
    EXPECT_GE(results.jitter_ms, 0.0);

    // Each phase ends with a forced report carrying its totals and its rate.
    std::optional<ProgressSnapshot> last_download;
    std::optional<ProgressSnapshot> last_upload;
    for (const auto& entry : log.progress)
        (entry.second.phase == Phase::Download ? last_download : last_upload) = entry.second;
    ASSERT_TRUE(last_download);
    ASSERT_TRUE(last_upload);
    EXPECT_EQ(last_download->bytes, results.download_bytes);
    EXPECT_DOUBLE_EQ(last_download->mbps, results.download_mbps);
    EXPECT_EQ(last_upload->bytes, results.upload_bytes);
    EXPECT_DOUBLE_EQ(last_upload->mbps, results.upload_mbps);
    EXPECT_EQ(last_upload->duration, 5s);
}

TEST(TestRunner, ARunKeepsOneConnectionUnlessTheBudgetCutsABody)
{
    struct Case {
        const char* name;
        bool crawling_downloads;
        Span phase_duration;
        int connections;
    };
    const Case cases[] = {
        // Every body is read to its announced end, so the connection goes back to the pool each time.
        { "every body read to its end", false, 5s, 1 },
        // A body cut mid-way leaves bytes on the wire; only a new connection can carry on.
        { "a download cut by the budget", true, 3s, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.crawling_downloads = c.crawling_downloads;
        TestServer server;
        const RunLog log = run_against(peer, server, c.phase_duration, &run_many_requests);
        ASSERT_TRUE(log.results);
        EXPECT_GT(log.results->download_bytes, 0u);
        EXPECT_EQ(server.connections_accepted(), c.connections);
    }
}

} // namespace
} // namespace brisklane::engine
