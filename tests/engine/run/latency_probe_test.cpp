#include "engine/run/latency_probe.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::make_client;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;

// Answers every probe after `delay`, with an optional server-timing header.
TestServer::Handler steady(std::chrono::milliseconds delay, std::optional<std::string> server_timing)
{
    return [delay, server_timing](const RecordedRequest&) {
        Reply reply;
        reply.head_delay = delay;
        // Not `= "x"`: GCC 12 at -O3 raises a false -Wrestrict on that copy of a literal.
        reply.body.assign(1, 'x');
        if (server_timing) reply.headers.emplace_back("server-timing", *server_timing);
        return reply;
    };
}

// The upper bounds below come from the wall time of the call itself rather than from fixed
// figures, so a busy machine cannot break them. A sample is at most the time the call took, less
// the server's processing time.
Span most_a_sample_can_be(Span took, Span processing)
{
    return std::max(took - processing, Span::zero());
}

// Twenty measured samples add up to no more than the measurement took, pauses aside. So the median
// (the mean of the tenth and eleventh of them in order) is at most a tenth of that sum, and the
// mean difference of 19 neighbours at most 2 / 19 of it.
struct LatencyBounds {
    Span latency;
    Span jitter;
};

LatencyBounds most_a_measurement_can_give(Span took)
{
    const Span samples_sum = took - latency_measured_probes * latency_probe_pause;
    return { samples_sum / 10, samples_sum * 2 / (latency_measured_probes - 1) };
}

TEST(LatencyProbe, AsksForNoBodyInTheUrlOrOneByteByRange)
{
    struct Case {
        std::string path;
        std::string target_before_cache_buster;
        std::optional<std::string> range;
    };
    const Case cases[] = {
        { "/__down", "/__down?bytes=0&cb=", std::nullopt },
        { "/files/big.bin", "/files/big.bin?cb=", "bytes=0-0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TestServer server;
        auto client = make_client();
        const std::string url = server.url(c.path);
        auto sample = probe_latency_once(client, url, c.range == std::nullopt, CancelFlag {});
        ASSERT_TRUE(sample) << sample.error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target.rfind(c.target_before_cache_buster, 0), 0u) << requests[0].target;
        EXPECT_EQ(requests[0].header("range"), c.range);
    }
}

TEST(LatencyProbe, ServerProcessingTimeIsTakenOutOfEachSample)
{
    struct Case {
        const char* name;
        std::optional<std::string> server_timing;
        Span at_least;
        Span processing;
    };
    const Case cases[] = {
        { "no server timing", std::nullopt, 30ms, Span::zero() },
        { "10 ms of processing", "cfRequestDuration;dur=10", 20ms, 10ms },
        // The sample is then exactly zero.
        { "more processing than the wait", "cfRequestDuration;dur=100000", Span::zero(), 100s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.set_handler(steady(30ms, c.server_timing));
        auto client = make_client();
        const Instant started = Clock::now();
        auto sample = probe_latency_once(client, server.url("/__down"), true, CancelFlag {});
        const Span took = Clock::now() - started;
        ASSERT_TRUE(sample) << sample.error();
        EXPECT_GE(*sample, c.at_least);
        EXPECT_LE(*sample, most_a_sample_can_be(took, c.processing));
    }
}

TEST(LatencyProbe, SteadyServerGivesItsLatencyAndNoJitter)
{
    TestServer server;
    server.set_handler(steady(30ms, "cfRequestDuration;dur=10"));
    auto client = make_client();
    const Instant started = Clock::now();
    auto measured = measure_latency(client, server.url("/__down"), true, CancelFlag {});
    const LatencyBounds most = most_a_measurement_can_give(Clock::now() - started);
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_EQ(server.requests().size(), 21u); // one warm-up and twenty measured
    EXPECT_GE(measured->latency, 20ms);
    EXPECT_LE(measured->latency, most.latency);
    EXPECT_LE(measured->jitter, most.jitter);
}

TEST(LatencyProbe, AlternatingSamplesGiveTheirDifferenceAsJitter)
{
    TestServer server;
    std::atomic<int> seen { 0 };
    // The warm-up is the first request; the measured ones then alternate 10 ms and 30 ms.
    server.set_handler([&seen](const RecordedRequest&) {
        Reply reply;
        reply.head_delay = seen++ % 2 == 1 ? 10ms : 30ms;
        return reply;
    });
    auto client = make_client();
    const Instant started = Clock::now();
    auto measured = measure_latency(client, server.url("/__down"), true, CancelFlag {});
    const LatencyBounds most = most_a_measurement_can_give(Clock::now() - started);
    ASSERT_TRUE(measured) << measured.error();
    // About 20 ms each; the loopback and a busy machine only add to the delays.
    EXPECT_GE(measured->latency, 18ms);
    EXPECT_LE(measured->latency, most.latency);
    EXPECT_GE(measured->jitter, 12ms);
    EXPECT_LE(measured->jitter, most.jitter);
}

TEST(LatencyProbe, AFailedProbeFailsTheWholeMeasurement)
{
    TestServer server;
    std::atomic<int> seen { 0 };
    // Request 15 is the fifteenth measured probe (request 0 is the warm-up).
    server.set_handler([&seen](const RecordedRequest&) {
        Reply reply;
        if (seen++ == 15) reply.status = 404;
        return reply;
    });
    auto client = make_client();
    auto measured = measure_latency(client, server.url("/__down"), true, CancelFlag {});
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), "Latency check failed: HTTP 404 Not Found");
    EXPECT_EQ(server.requests().size(), 16u);
}

TEST(LatencyProbe, StopIsNoticedBeforeTheNextProbe)
{
    TestServer server;
    CancelFlag cancel;
    std::atomic<int> seen { 0 };
    server.set_handler([&seen, cancel](const RecordedRequest&) {
        if (++seen == 5) cancel.set();
        return Reply {};
    });
    auto client = make_client();
    auto measured = measure_latency(client, server.url("/__down"), true, cancel);
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), cancelled_text);
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(LatencyProbe, TheWaitOfARateLimitedAttemptIsNotInTheSample)
{
    TestServer server;
    Reply limited;
    limited.status = 429;
    limited.headers.emplace_back("retry-after", "2");
    server.script({ limited, Reply {} });
    auto client = make_client();
    const Instant started = Clock::now();
    auto sample = probe_latency_once(client, server.url("/__down"), true, CancelFlag {});
    const Span took = Clock::now() - started;
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_GE(took, 2s);
    EXPECT_LE(*sample, most_a_sample_can_be(took, 2s));
}

} // namespace
} // namespace brisklane::engine
