#include "engine/run/loaded_latency.hpp"
#include "engine/run/test_runner.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;

bool is_probe(const RecordedRequest& request)
{
    return request.method == "GET" && request.target.find("bytes=0&") != std::string::npos;
}

std::uint64_t asked_bytes(const RecordedRequest& request)
{
    const auto at = request.target.find("bytes=");
    return at == std::string::npos ? 0 : std::stoull(request.target.substr(at + 6));
}

// A peer whose queue fills while it moves a body: once the first transfer request came, every
// probe's head waits `loaded_delay`. Idle probes, before that, are answered at once. Transfers
// are slow enough (but complete) that each phase lasts a few seconds, unless `slow_transfers` is
// off: then they are answered at once.
struct BusyPeer {
    Span loaded_delay = 80ms;
    bool slow_transfers = true;
    // A loaded probe's answer that stands for a broken one: dropped, the run goes on.
    int first_loaded_status = 200;
    CancelFlag stop_on_loaded_probe; // set when a loaded probe arrives, when `stopping`
    bool stopping = false;

    struct Shared {
        std::atomic<bool> busy { false };
        std::atomic<int> loaded_probes { 0 };
        std::atomic<Instant::rep> stopped_at { 0 };
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    TestServer::Handler handler() const
    {
        return [peer = *this](const RecordedRequest& request) {
            Reply reply;
            if (is_probe(request)) {
                if (!peer.shared->busy) return reply;
                const int seen = peer.shared->loaded_probes++;
                reply.head_delay = std::chrono::duration_cast<std::chrono::milliseconds>(peer.loaded_delay);
                if (seen == 0) reply.status = peer.first_loaded_status;
                if (peer.stopping) {
                    reply.head_delay = 30s;
                    peer.shared->stopped_at = Clock::now().time_since_epoch().count();
                    peer.stop_on_loaded_probe.set();
                }
                return reply;
            }
            peer.shared->busy = true;
            if (!peer.slow_transfers) {
                if (request.method == "GET") reply.body_bytes = asked_bytes(request);
                return reply;
            }
            if (request.method == "POST") {
                reply.head_delay = 450ms;
                return reply;
            }
            reply.body_bytes = asked_bytes(request);
            reply.chunk_bytes = 20'000;
            reply.chunk_delay = 45ms;
            return reply;
        };
    }
};

// About 2.5 s of transfer per phase on the peer above: room for several probes after the first
// 400 ms, and no request slow enough to end a phase early.
const SizeStep busy_download[] = { { 200'000, 6 } };
const SizeStep busy_upload[] = { { 100'000, 6 } };
const SizeStep quick[] = { { 100'000, 2 } };

Result<TestResults> run_against(
    TestServer& server, const CancelFlag& cancel, const PhaseSchedules& schedules, bool loaded = true)
{
    auto [sender, receiver] = make_channel<TestEvent>();
    TestConfig config { server.url("/__down"), server.url("/__up"), 10s };
    config.loaded_latency = loaded;
    return run_test_with_schedules(std::move(config), sender, cancel, schedules);
}

TEST(LoadedLatency, ABusyPathGivesLargerFiguresThanTheIdleOneOnASecondConnection)
{
    TestServer server;
    BusyPeer peer;
    peer.first_loaded_status = 500;
    server.set_handler(peer.handler());
    const auto results = run_against(server, CancelFlag {}, { busy_download, busy_upload });
    ASSERT_TRUE(results) << results.error();

    // The six results are there as ever, and each direction has its loaded figures.
    EXPECT_EQ(results->download_bytes, 1'200'000u);
    EXPECT_EQ(results->upload_bytes, 600'000u);
    EXPECT_LT(results->latency_ms, 80.0);
    for (const auto& [latency, jitter] :
        { std::pair { results->download_loaded_latency_ms, results->download_loaded_jitter_ms },
            std::pair { results->upload_loaded_latency_ms, results->upload_loaded_jitter_ms } }) {
        ASSERT_TRUE(latency);
        ASSERT_TRUE(jitter);
        EXPECT_GE(*latency, 80.0);
        EXPECT_GT(*latency, results->latency_ms);
        EXPECT_GE(*jitter, 0.0);
    }

    // The idle probes and every transfer share one connection; the loaded probes never touch it.
    const auto requests = server.requests();
    const int main_connection = requests.front().connection;
    std::vector<Instant> loaded_at;
    bool transfers_began = false;
    for (const auto& request : requests) {
        const bool loaded = transfers_began && is_probe(request);
        transfers_began = transfers_began || !is_probe(request);
        if (loaded) {
            EXPECT_NE(request.connection, main_connection) << request.target;
            loaded_at.push_back(request.received_at);
        } else {
            EXPECT_EQ(request.connection, main_connection) << request.method << ' ' << request.target;
        }
    }
    // One at a time and at most every 400 ms. The server stamps a probe when it reads it, and on a
    // starved machine one probe may reach it more than 100 ms late and the next on time, so the
    // bound leaves half the pause as room; probes without the pause would come 80 ms apart, the
    // time each one takes.
    ASSERT_GE(loaded_at.size(), 6u);
    for (std::size_t i = 1; i < loaded_at.size(); ++i)
        EXPECT_GE(loaded_at[i] - loaded_at[i - 1], 200ms) << "probe " << i;
}

TEST(LoadedLatency, ShortPhasesOrProbesTurnedOffGiveNone)
{
    struct Case {
        const char* name;
        PhaseSchedules schedules;
        bool slow_transfers;
        bool loaded;
    };
    const Case cases[] = {
        // Answered at once on the loopback, these phases take milliseconds: they end long before
        // the first probe is due at 400 ms, let alone the third, which could come at 1.2 s.
        { "phases shorter than 400 ms", { quick, quick }, false, true },
        { "probes turned off", { busy_download, busy_upload }, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        BusyPeer peer;
        peer.slow_transfers = c.slow_transfers;
        server.set_handler(peer.handler());
        const auto results = run_against(server, CancelFlag {}, c.schedules, c.loaded);
        ASSERT_TRUE(results) << results.error();
        EXPECT_FALSE(results->download_loaded_latency_ms);
        EXPECT_FALSE(results->download_loaded_jitter_ms);
        EXPECT_FALSE(results->upload_loaded_latency_ms);
        EXPECT_FALSE(results->upload_loaded_jitter_ms);
        EXPECT_GT(results->download_mbps, 0.0);
        EXPECT_GT(results->upload_mbps, 0.0);
        if (!c.loaded) {
            EXPECT_EQ(peer.shared->loaded_probes, 0);
        }
    }
}

TEST(LoadedLatency, AProbeAnsweredDuringABackOffWaitIsStampedWhenItsAnswerCame)
{
    // Loaded probes are answered after 300 ms, and transfers take at least 200 ms. A transfer that
    // asks while a probe waits for its answer is told to come back in a second, and the one after
    // it is served: every probe's answer then arrives inside such a wait. Stamped only once the
    // wait is over, each sample would read over a second.
    constexpr auto probe_delay = 300ms;
    struct State {
        std::mutex mutex;
        bool busy = false;
        std::optional<Instant> probe_answered_at;
        bool last_refused = false;
        int refused = 0;
    };
    auto state = std::make_shared<State>();
    TestServer server;
    server.set_handler([state, probe_delay](const RecordedRequest& request) {
        Reply reply;
        const std::scoped_lock lock(state->mutex);
        if (is_probe(request)) {
            if (!state->busy) return reply;
            reply.head_delay = probe_delay;
            state->probe_answered_at = request.received_at + probe_delay;
            return reply;
        }
        state->busy = true;
        const bool probe_waits = state->probe_answered_at && request.received_at < *state->probe_answered_at;
        if (request.method == "GET" && probe_waits && !state->last_refused) {
            state->last_refused = true;
            ++state->refused;
            reply.status = 429;
            reply.headers = { { "retry-after", "1" } };
            return reply;
        }
        state->last_refused = false;
        reply.body_bytes = asked_bytes(request);
        reply.chunk_bytes = 20'000;
        reply.chunk_delay = 20ms;
        return reply;
    });
    // Long enough, with its transfers' own time alone, for the three samples a figure needs even
    // when a loaded machine turns fewer transfers away.
    const SizeStep download[] = { { 200'000, 12 } };
    const auto results = run_against(server, CancelFlag {}, { download, quick });
    ASSERT_TRUE(results) << results.error();
    EXPECT_GE(state->refused, 1);
    ASSERT_TRUE(results->download_loaded_latency_ms);
    EXPECT_GE(*results->download_loaded_latency_ms, 300.0);
    // A sample stamped after the wait ends more than the wait's whole second after its probe went
    // out: anything short of that is the answer's own time, however late a loaded machine made it.
    EXPECT_LT(*results->download_loaded_latency_ms, 1000.0);
}

TEST(LoadedLatency, StopDuringALoadedProbeIsSeenPromptly)
{
    TestServer server;
    BusyPeer peer;
    peer.stopping = true;
    server.set_handler(peer.handler());
    const auto results = run_against(server, peer.stop_on_loaded_probe, { busy_download, busy_upload });
    const Instant returned = Clock::now();
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), cancelled_text);
    ASSERT_EQ(peer.shared->loaded_probes, 1);
    // The transfer's own wait looks at the flag every 100 ms; the probe, whose answer is 30 s
    // away, must not hold the run. The bound is generous for a busy machine.
    const Instant stopped(Instant::duration(peer.shared->stopped_at.load()));
    EXPECT_LT(returned - stopped, 3s);
}

} // namespace
} // namespace brisklane::engine
