#include "engine/run/upload_phase.hpp"
#include "support/phase_rigs.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::make_client;
using test::Reply;
using test::TestServer;
using test::UploadRig;

// Takes one POST on 127.0.0.1 and compares its body with the payload repeated, byte by byte as it
// arrives, so that no body has to be kept. Answers 200 once the declared length is in.
class BodyCheckingReceiver {
public:
    explicit BodyCheckingReceiver(std::shared_ptr<const UploadPayload> payload)
        : m_payload(std::move(payload))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(bind(m_listener, generic, length), 0);
        EXPECT_EQ(listen(m_listener, 1), 0);
        EXPECT_EQ(getsockname(m_listener, generic, &length), 0);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    BodyCheckingReceiver(const BodyCheckingReceiver&) = delete;
    BodyCheckingReceiver& operator=(const BodyCheckingReceiver&) = delete;
    ~BodyCheckingReceiver()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/__up"; }
    // Valid once the upload has been answered.
    std::uint64_t received() const { return m_received.load(); }
    std::uint64_t first_mismatch() const { return m_first_mismatch.load(); }

private:
    void serve()
    {
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        std::array<char, 65'536> chunk {};
        std::uint64_t declared = 0;
        std::uint64_t at = 0;
        bool in_body = false;
        for (;;) {
            const ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got <= 0) break;
            std::size_t from = 0;
            if (!in_body) {
                head.append(chunk.data(), static_cast<std::size_t>(got));
                const auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::string lower = head.substr(0, end);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto field = lower.find("content-length:");
                if (field != std::string::npos) declared = std::stoull(lower.substr(field + 15));
                from = static_cast<std::size_t>(got) - (head.size() - end - 4);
                in_body = true;
            }
            for (std::size_t i = from; i < static_cast<std::size_t>(got); ++i, ++at)
                if (chunk[i] != static_cast<char>((*m_payload)[at % m_payload->size()])
                    && at < m_first_mismatch)
                    m_first_mismatch = at;
            if (at >= declared) break;
        }
        m_received = at;
        const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        (void)!write(fd, answer.data(), answer.size());
        close(fd);
    }

    std::shared_ptr<const UploadPayload> m_payload;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<std::uint64_t> m_received { 0 };
    std::atomic<std::uint64_t> m_first_mismatch { UINT64_MAX };
    std::thread m_thread;
};

TEST(UploadPhase, TheServerReceivesThePayloadRepeated)
{
    // 10,000,000 bytes: the payload nine times in full, then its first 562,816 bytes.
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter meter(Phase::Upload, 60s, Clock::now(), sender);
    auto client = make_client();
    CancelFlag cancel;
    const auto payload = make_upload_payload();
    BodyCheckingReceiver peer(payload);
    UploadPhase phase { client, peer.url(), cancel, meter, payload };
    auto outcome = upload_request(phase, 10'000'000, meter.deadline());
    ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome)) << std::get<RequestFailed>(outcome).text;
    EXPECT_EQ(peer.received(), 10'000'000u);
    EXPECT_EQ(peer.first_mismatch(), UINT64_MAX);
}

TEST(UploadPhase, PostsTheBodyToTheUrlExactlyAsConfigured)
{
    UploadRig rig("/__up?x=1&bytes=5");
    auto outcome = rig.request(10'000'000);
    ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome)) << std::get<RequestFailed>(outcome).text;
    EXPECT_EQ(std::get<RequestCompleted>(outcome).moved, 10'000'000u);
    EXPECT_EQ(rig.meter.bytes, 10'000'000u);
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/__up?x=1&bytes=5");
    EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("content-length"), "10000000");
    EXPECT_EQ(requests[0].body_bytes, 10'000'000u);
}

TEST(UploadPhase, AnswersAreJudgedByTheirStatusNotTheirBody)
{
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> failure;
    };
    Reply broken;
    broken.body_bytes = 100'000;
    broken.break_after = 10;
    Reply not_allowed;
    not_allowed.status = 405;
    const Case cases[] = {
        { "2xx whose body breaks", broken, std::nullopt },
        { "405", not_allowed, "Upload failed: HTTP 405 Method Not Allowed" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRig rig("/__up");
        rig.server.script({ c.reply });
        auto outcome = rig.request(100'000);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<RequestFailed>(outcome));
            EXPECT_EQ(std::get<RequestFailed>(outcome).text, *c.failure);
            EXPECT_EQ(rig.meter.bytes, 0u);
        } else {
            ASSERT_TRUE(std::holds_alternative<RequestCompleted>(outcome))
                << std::get<RequestFailed>(outcome).text;
            EXPECT_EQ(std::get<RequestCompleted>(outcome).moved, 100'000u);
            EXPECT_EQ(rig.meter.bytes, 100'000u);
        }
    }
}

TEST(UploadPhase, ADeadlineInTheMiddleOfABodyCountsWhatWasHandedOut)
{
    UploadRig rig("/__up");
    // One second of budget is left; a body of 20 GB cannot get out in that time.
    rig.meter.started = Clock::now() - rig.meter.duration + 1s;
    const std::uint64_t size = 20'000'000'000;
    auto outcome = rig.request(size);
    ASSERT_TRUE(std::holds_alternative<RequestFailed>(outcome));
    EXPECT_EQ(std::get<RequestFailed>(outcome).text, phase_duration_reached_text);
    EXPECT_GT(rig.meter.bytes, 0u);
    EXPECT_LT(rig.meter.bytes, size);
    ASSERT_EQ(rig.meter.samples.size(), 1u);
    // The sample's time runs from the start of the slot to the cut, past the deadline.
    EXPECT_GE(rig.meter.busy_time, 900ms);
    EXPECT_DOUBLE_EQ(rig.meter.samples[0],
        static_cast<double>(rig.meter.bytes) * 8 / (span_seconds(rig.meter.busy_time) * 1e6));
}

TEST(UploadPhase, ABodyCutOnASlowUplinkCountsWhatThePeerAcknowledged)
{
    // A far end that takes the body in slowly: its window stays closed most of the time, so much
    // of what the client hands out waits in this machine's buffers when the deadline cuts it.
    const test::SlowReceiver slow;
    TestServer server(slow);
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter meter(Phase::Upload, 60s, Clock::now(), sender);
    // Two seconds left: time for the first bytes to reach the server even on a loaded machine.
    meter.started = Clock::now() - meter.duration + 2s;
    auto client = make_client();
    CancelFlag cancel;
    UploadPhase phase { client, server.url("/__up"), cancel, meter, make_upload_payload() };
    const std::uint64_t size = 100'000'000;
    const Instant deadline = meter.deadline();
    auto outcome = upload_request(phase, size, deadline);
    const Instant returned = Clock::now();
    ASSERT_TRUE(std::holds_alternative<RequestFailed>(outcome));
    EXPECT_EQ(std::get<RequestFailed>(outcome).text, phase_duration_reached_text);

    // The cut falls between the deadline and the return. What the server had read by then had
    // been acknowledged, give or take a delayed acknowledgement (at most 200 ms); whatever the
    // peer acknowledged beyond it still sits in the server's receive buffer. The server stamps a
    // read once it has returned, and a loaded machine may delay that: one read done before the
    // return may bear a later stamp.
    const std::uint64_t counted = meter.bytes;
    const std::uint64_t read_well_before_cut = server.body_bytes_read_by(deadline - 250ms);
    const std::uint64_t read_by_return = server.body_bytes_read_by(returned);
    EXPECT_GT(read_well_before_cut, 0u);
    EXPECT_GE(counted, read_well_before_cut);
    EXPECT_LE(counted, read_by_return + slow.read_bytes + server.receive_buffer_bytes());
    ASSERT_EQ(meter.samples.size(), 1u);
    EXPECT_DOUBLE_EQ(
        meter.samples[0], static_cast<double>(counted) * 8 / (span_seconds(meter.busy_time) * 1e6));

    // The client's buffers still reach the server after the cut: never more than that is counted.
    ASSERT_TRUE(server.wait_for_requests(1, 60s));
    EXPECT_LE(counted, server.requests()[0].body_bytes);
}

TEST(UploadPhase, PhaseReportsAfterCompletedRequestsAndAtTheEnd)
{
    UploadRig rig("/__up");
    const SizeStep schedule[] = { { 100'000, 3 }, { 1'000'000, 2 } };
    auto result = run_upload_phase(rig.phase, schedule);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(rig.meter.bytes, 2'300'000u);
    EXPECT_EQ(rig.server.requests().size(), 5u);
    // The last event is the forced final report with the phase's totals.
    std::optional<ProgressSnapshot> last;
    for (;;) {
        auto received = rig.channel.second.try_recv();
        auto* event = std::get_if<TestEvent>(&received);
        if (!event) break;
        if (auto* report = std::get_if<ProgressReport>(event)) last = report->snapshot;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->phase, Phase::Upload);
    EXPECT_EQ(last->bytes, 2'300'000u);
    EXPECT_DOUBLE_EQ(last->mbps, rig.meter.phase_rate());
}

} // namespace
} // namespace brisklane::engine
