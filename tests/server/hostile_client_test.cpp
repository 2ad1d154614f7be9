#include "server/request_guards.hpp"
#include "server/server.hpp"
#include "support/in_process_server.hpp"
#include "support/poll_until.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {
namespace {

using namespace std::chrono_literals;
using test::InProcessServer;
using test::RawConnection;
using Clock = std::chrono::steady_clock;

// The command line's defaults, as far as a test needs them.
ServeSettings defaults()
{
    ServeSettings settings;
    settings.max_bytes = 10'000'000'000;
    return settings;
}

std::string upload_head(const std::string& fields)
{
    return "POST /__up HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

std::string chunked(const std::string& body)
{
    return upload_head("transfer-encoding: chunked\r\n") + body;
}

struct Framing {
    std::string name;
    std::string request;
    int status;
    // Whether the server ends the connection after its answer; one that stays open must serve the
    // next request on it.
    bool closes;
};

// A request whose head, the blank line included, is exactly `bytes` long.
std::string head_of(std::size_t bytes)
{
    const std::string start = "GET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\nx-pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(bytes - start.size() - end.size(), 'f') + end;
}

std::vector<Framing> framing_cases()
{
    const std::string endless(200'000, 'e');
    return {
        { "HTTP/1.1 without host", "GET /__down?bytes=10 HTTP/1.1\r\n\r\n", 400, true },
        { "two hosts", "GET /__down?bytes=10 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true },
        { "HTTP/1.0 without host", "GET /__down?bytes=10 HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", 200,
            false },
        { "absolute-form target", "GET http://127.0.0.1/__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
            false },
        { "empty lines before the request line", "\r\n\r\nGET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n",
            200, false },
        { "a request line of a megabyte",
            "GET /__down?pad=" + std::string(1'000'000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true },
        { "transfer-encoding identity",
            upload_head("transfer-encoding: identity\r\n") + "5\r\nhello\r\n0\r\n\r\n", 400, true },
        { "transfer-encoding gzip", upload_head("transfer-encoding: gzip\r\n"), 400, true },
        { "transfer-encoding xchunked", upload_head("transfer-encoding: xchunked\r\n"), 400, true },
        { "chunked, then identity", upload_head("transfer-encoding: chunked, identity\r\n"), 400, true },
        { "a chunk size that is no number", chunked("zz\r\nhello\r\n0\r\n\r\n"), 400, true },
        { "a malformed chunk extension", chunked("5;=\r\nhello\r\n0\r\n\r\n"), 400, true },
        { "a chunk longer than its size", chunked("5\r\nhello, world\r\n0\r\n\r\n"), 400, true },
        { "chunk lines ended by LF alone", chunked("5\nhello\n0\n\n"), 400, true },
        { "a head ended by LF alone", "GET /__down?bytes=10 HTTP/1.1\r\nHost: x\n\n", 400, true },
        { "a chunk extension that never ends", chunked("5;" + endless), 400, true },
        { "a trailer that never ends", chunked("5\r\nhello\r\n0\r\nx-trailer: " + endless), 400, true },
        { "a head of 16 KiB in all", head_of(max_head_bytes), 200, false },
        { "a head a byte over 16 KiB", head_of(max_head_bytes + 1), 431, true },
        { "a request line and fields of 10 KiB each",
            "GET /__down?bytes=10&pad=" + std::string(10'000, 'p')
                + " HTTP/1.1\r\nHost: x\r\nx-pad: " + std::string(10'000, 'f') + "\r\n\r\n",
            431, true },
    };
}

std::string with_host(const std::string& host)
{
    return "GET /__down?bytes=10 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// RFC 9112 asks for 400 when the host is not one; RFC 9110 when an absolute target names none.
std::vector<Framing> host_cases()
{
    return {
        { "a host in quotes", with_host("\"x\""), 400, true },
        { "a host with an angle bracket", with_host("<x>"), 400, true },
        { "a host with a tab inside", with_host("a\tb"), 400, true },
        { "a host in UTF-8",
            with_host("b\xc3\xbc"
                      "cher.example"),
            400, true },
        { "a host with a user", with_host("user@x"), 400, true },
        { "a host of 256 characters", with_host(std::string(256, 'h')), 400, true },
        { "a port that is no number", with_host("x:80a"), 400, true },
        { "an absolute target with an empty authority",
            "GET http:///__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n", 400, true },
        { "an absolute target with a user", "GET http://user@x/__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n",
            400, true },
        { "a host of 255 characters", with_host(std::string(255, 'h')), 200, false },
        { "an IPv6 address with a port", with_host("[::1]:8080"), 200, false },
        { "a percent-encoded name", with_host("caf%C3%A9.example"), 200, false },
        { "an empty host", with_host(""), 200, false },
    };
}

TEST(HostileClient, EachFramingIsAnsweredAndOnlyATrustedOneKeepsTheConnection)
{
    InProcessServer server(defaults());
    ASSERT_TRUE(server.started());
    auto rows = framing_cases();
    for (auto& row : host_cases())
        rows.push_back(std::move(row));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected());
        // The server may answer and stop reading before the whole request is in.
        (void)connection.send(row.request);
        const auto response = connection.receive(false, 20s);
        ASSERT_TRUE(response) << "no answer";
        EXPECT_EQ(response->status, row.status) << response->body;
        if (row.closes) {
            EXPECT_EQ(response->header("connection"), "close");
            EXPECT_TRUE(connection.closed_within(20s));
            continue;
        }
        EXPECT_EQ(response->body.size(), 10u);
        ASSERT_TRUE(connection.send("GET /__down?bytes=3 HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto next = connection.receive(false, 20s);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body.size(), 3u);
    }
}

// A client that keeps its connection alive with a dribble: what it sends first, then what it
// does every 20 ms.
struct Dribble {
    std::string name;
    std::string opening;
    std::function<void(RawConnection&)> step;
    // The answer due before the close; none when the server is mid-body or owes nothing.
    std::optional<int> status;
};

std::vector<Dribble> dribble_cases()
{
    const auto send_byte = [](RawConnection& connection) { (void)connection.send("x"); };
    const auto read_some = [](RawConnection& connection) { (void)connection.read_some(8192); };
    const auto idle = [](RawConnection&) {};
    return {
        { "nothing at all", "", idle, std::nullopt },
        { "a head that stops", "GET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\n", idle, 408 },
        { "a head a byte at a time", "GET /__down?bytes=10 HTTP/1.1\r\nx-slow: ", send_byte, 408 },
        { "an upload a byte at a time", upload_head("content-length: 1000000\r\n"), send_byte, 408 },
        { "a download read slowly", "GET /__down?bytes=1000000000 HTTP/1.1\r\nHost: x\r\n\r\n", read_some,
            std::nullopt },
    };
}

TEST(HostileClient, ADribblingClientIsClosedOnceItsTimeRunsOut)
{
    auto settings = defaults();
    settings.head_timeout = 500ms;
    settings.stall_timeout = 500ms;
    // Far above what any dribble moves, far below what loopback moves.
    settings.min_body_bytes_per_second = 2'000'000;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    for (const auto& row : dribble_cases()) {
        SCOPED_TRACE(row.name);
        // Taken before the connection: the server's time starts when it accepts, which may be
        // before the connect call returns here.
        const auto started = Clock::now();
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(row.opening));
        bool closed = false;
        std::optional<int> status;
        while (!closed && Clock::now() - started < 20s) {
            row.step(connection);
            if (row.status && !status) {
                const auto response = connection.receive(false, 20ms);
                if (response) status = response->status;
            }
            closed = row.status && !status ? false : connection.closed_within(20ms);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(status, row.status);
        EXPECT_GE(Clock::now() - started, 500ms);
    }
}

TEST(HostileClient, AnUploadsBodyHasItsOwnTimeAfterTheHead)
{
    // The head goes out at once, but the server must read it within its time: long enough for a
    // server thread that a loaded machine leaves waiting.
    auto settings = defaults();
    settings.head_timeout = 1s;
    settings.stall_timeout = 20s;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(upload_head("content-length: 5\r\n")));
    // Twice the head's time: the head's deadline no longer runs once the head is in.
    EXPECT_TRUE(connection.quiet_for(2s));
    ASSERT_TRUE(connection.send("hello"));
    const auto response = connection.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "5");
}

TEST(HostileClient, ConnectionsBeyondTheCapAreAnswered503UntilOneEnds)
{
    auto settings = defaults();
    settings.max_connections = 2;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(holders.back()->send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(holders.back()->receive());
    }
    RawConnection excess(server.port());
    const auto refused = excess.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("retry-after"), "1");
    EXPECT_TRUE(excess.closed_within(20s));

    holders.pop_back();
    EXPECT_TRUE(test::poll_until([&] {
        RawConnection next(server.port());
        (void)next.send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto response = next.receive(false, 5s);
        return response && response->status == 200;
    }));
}

TEST(HostileClient, AcceptWaitsOnlyWhenDescriptorsOrMemoryRunOut)
{
    const std::vector<std::pair<int, bool>> rows {
        { EMFILE, true },
        { ENFILE, true },
        { ENOMEM, true },
        { ENOBUFS, true },
        { ECONNABORTED, false },
        { EPERM, false },
    };
    for (const auto& [number, waits] : rows) {
        SCOPED_TRACE(number);
        EXPECT_EQ(
            accept_failure_waits(boost::system::error_code(number, boost::system::system_category())), waits);
    }
}

TEST(HostileClient, TheConnectionCapLeavesDescriptorsToAnswerTheExcess)
{
    const std::vector<std::pair<std::uint64_t, std::size_t>> rows {
        { 20, 1 },
        { 64, 32 },
        { 1024, 896 },
        { 65536, 57344 },
    };
    for (const auto& [limit, cap] : rows) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(connection_cap(limit), cap);
    }
}

// A refused client that stays connected is read for the linger time only, not for the head's
// deadline that was running when the refusal was sent: the descriptors kept for refusals must
// come back quickly.
TEST(HostileClient, ARefusedClientIsLetGoAfterTheLingerNotTheHeadDeadline)
{
    auto settings = defaults();
    settings.head_timeout = 120s;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send("GET /__down?bytes=10 HTTP/1.1\r\nHost: x\n\n"));
    const auto response = connection.receive(false, 20s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // The server's end of the stream comes at once; its reading goes on until it closes, after
    // which a byte sent is answered with a reset, and the next send fails.
    EXPECT_TRUE(connection.closed_within(20s));
    EXPECT_TRUE(test::poll_until([&] { return !connection.send("x"); }, 60s));
}

TEST(HostileClient, OneClientIsServedItsShareAndTheRestClosedAtOnce)
{
    auto settings = defaults();
    settings.max_connections_per_client = 2;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(holders.back()->send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(holders.back()->receive());
    }
    RawConnection excess(server.port());
    // The server may have closed before the request goes out.
    (void)excess.send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(excess.receive(false, 20s));
    EXPECT_TRUE(excess.closed_within(20s));

    holders.pop_back();
    EXPECT_TRUE(test::poll_until([&] {
        RawConnection next(server.port());
        (void)next.send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto response = next.receive(false, 5s);
        return response && response->status == 200;
    }));
}

TEST(HostileClient, AClientIsAnIpv4AddressOrAnIpv6Slash64)
{
    struct Row {
        const char* first;
        const char* second;
        bool same;
    };
    const std::vector<Row> rows {
        { "192.0.2.1", "192.0.2.1", true },
        { "192.0.2.1", "192.0.2.2", false },
        { "192.0.2.1", "::ffff:192.0.2.1", true },
        { "2001:db8::1", "2001:db8::ffff:2", true },
        { "2001:db8::1", "2001:db8:0:1::1", false },
        { "::ffff:192.0.2.1", "::ffff:192.0.2.2", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.first) + " " + row.second);
        const auto first = ConnectionCount::client_of(boost::asio::ip::make_address(row.first));
        const auto second = ConnectionCount::client_of(boost::asio::ip::make_address(row.second));
        EXPECT_EQ(first == second, row.same);
    }
}

} // namespace
} // namespace brisklane::server
