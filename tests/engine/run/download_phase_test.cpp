#include "support/phase_rigs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::DownloadRig;
using test::Reply;
using test::TestServer;

std::string query_without_cache_buster(const std::string& target)
{
    const auto cb = target.rfind("cb=");
    return cb == std::string::npos ? target : target.substr(0, cb);
}

TEST(DownloadPhase, SizeGoesInTheUrlOrInARangeHeader)
{
    struct Case {
        std::string path;
        std::string target_before_cache_buster;
        std::optional<std::string> range;
    };
    const Case cases[] = {
        { "/__down", "/__down?bytes=100000&", std::nullopt },
        { "/files/big.bin", "/files/big.bin?", "bytes=0-99999" },
        { "/x?bytes=5&cb=7&a=1", "/x?a=1&bytes=100000&", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DownloadRig rig(c.path);
        Reply reply;
        reply.body_bytes = 100'000;
        rig.server.script({ reply, reply });
        for (int i = 0; i < 2; ++i) {
            auto outcome = rig.request(100'000);
            ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome))
                << std::get<RequestFailed>(outcome).text;
            EXPECT_EQ(std::get<RequestCompleted>(outcome).moved, 100'000u);
        }
        EXPECT_EQ(rig.meter.bytes, 200'000u);
        const auto requests = rig.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(query_without_cache_buster(request.target), c.target_before_cache_buster);
            EXPECT_EQ(request.header("range"), c.range);
        }
        EXPECT_NE(requests[0].target, requests[1].target); // a fresh cache-buster per request
    }
}

TEST(DownloadPhase, AnEndlessBodyIsReadToExactlyTheRequestedSize)
{
    DownloadRig rig("/__down");
    Reply endless;
    endless.endless = true;
    rig.server.script({ endless, endless });
    // Neither size is a multiple of the 64 KiB read.
    for (const std::uint64_t size : { 300'000u, 1'000'001u }) {
        SCOPED_TRACE(size);
        const auto before = rig.meter.bytes;
        auto outcome = rig.request(size);
        ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome))
            << std::get<RequestFailed>(outcome).text;
        EXPECT_EQ(std::get<RequestCompleted>(outcome).moved, size);
        EXPECT_EQ(rig.meter.bytes - before, size);
    }
}

TEST(DownloadPhase, ServerProcessingTimeIsTakenOutOfTheHeadTimeButNeverBelowZero)
{
    struct Case {
        const char* name;
        std::optional<std::string> server_timing;
        bool includes_head_wait;
    };
    const Case cases[] = {
        { "no server timing", std::nullopt, true },
        { "server claims 100 s", "cfRequestDuration;dur=100000", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig("/__down");
        Reply reply;
        reply.head_delay = 400ms;
        reply.body_bytes = 1'000;
        if (c.server_timing) reply.headers.emplace_back("server-timing", *c.server_timing);
        rig.server.script({ reply });
        const Instant started = Clock::now();
        auto outcome = rig.request(1'000);
        const Span took = Clock::now() - started;
        ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome))
            << std::get<RequestFailed>(outcome).text;
        const Span request_time = std::get<RequestCompleted>(outcome).request_time;
        if (c.includes_head_wait)
            EXPECT_GE(request_time, 400ms);
        else // the body alone: the 400 ms before the head are part of the call, not of the time
            EXPECT_LE(request_time, took - 400ms);
        EXPECT_GE(request_time, Span::zero());
    }
}

TEST(DownloadPhase, ABodyCutOffByTheRequestTimeoutCountsWhatArrived)
{
    // A link so slow that the first request outlasts the whole budget: the request's timeout (the
    // time left to the phase deadline) runs out while a read waits. The phase must end with what
    // arrived instead of failing the run. The budget leaves a loaded machine time for the head and
    // the first chunks; the whole body would take 30 s.
    DownloadRig rig("/__down", 3s);
    Reply crawling;
    crawling.body_bytes = 1'000'000;
    crawling.chunk_bytes = 10'000;
    crawling.chunk_delay = 300ms;
    rig.server.script({ crawling });

    const SizeStep schedule[] = { { 1'000'000, 3 } };
    auto result = run_download_phase(rig.phase, schedule);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(rig.server.requests().size(), 1u);
    EXPECT_GT(rig.meter.bytes, 0u);
    EXPECT_LT(rig.meter.bytes, 1'000'000u);
    ASSERT_EQ(rig.meter.samples.size(), 1u);
    EXPECT_GT(rig.meter.phase_rate(), 0.0);
}

TEST(DownloadPhase, ReadFailureBeforeTheDeadlineFailsWithTheReadText)
{
    DownloadRig rig("/__down");
    Reply broken;
    broken.body_bytes = 500'000;
    broken.break_after = 100'000;
    rig.server.script({ broken });
    auto outcome = rig.request(500'000);
    ASSERT_TRUE(std::holds_alternative<RequestFailed>(outcome));
    const auto& text = std::get<RequestFailed>(outcome).text;
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, cancelled_text);
    EXPECT_NE(text, phase_duration_reached_text);
    EXPECT_EQ(text.rfind("Download failed", 0), std::string::npos); // the read's own text, no label
}

} // namespace
} // namespace brisklane::engine
