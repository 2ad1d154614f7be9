#include "server/pattern.hpp"
#include "support/program_run.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisklane::server {
namespace {

using namespace std::chrono_literals;
using test::Response;
using test::ServerProcess;
using Connection = test::RawConnection;
using Clock = std::chrono::steady_clock;

// Small enough that the virtual file of the range form can be fetched whole.
constexpr std::uint64_t test_max_bytes = 20'000'000;

const std::vector<std::byte>& pattern()
{
    static const auto block = make_pattern();
    return block;
}

// Whether `body` is the pattern from virtual offset `first` on.
bool is_pattern(const std::string& body, std::uint64_t first)
{
    const auto& block = pattern();
    for (std::size_t i = 0; i < body.size(); ++i)
        if (static_cast<std::byte>(body[i]) != block[(first + i) % pattern_bytes]) return false;
    return true;
}

std::string get(const std::string& target, const std::string& extra_headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string post(const std::string& body)
{
    return "POST /__up HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: "
           "application/octet-stream\r\ncontent-length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Checks what every answer carries: the server's own time and the headers browsers need.
void expect_common_headers(const Response& response)
{
    static const std::regex timing(R"(cfRequestDuration;dur=[0-9]+\.[0-9]+)");
    EXPECT_TRUE(std::regex_match(response.header("server-timing"), timing))
        << response.header("server-timing");
    EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    EXPECT_EQ(response.header("timing-allow-origin"), "*");
}

using Fields = std::map<std::string, std::string>;

struct EndpointCase {
    std::string name;
    std::string request;
    int status = 0;
    Fields headers; // expected values
    // The body: a pattern slice from `pattern_first` of `body_bytes`, or exactly `text`.
    std::optional<std::uint64_t> pattern_first;
    std::uint64_t body_bytes = 0;
    std::optional<std::string> text;
    bool head_only = false;
};

EndpointCase answer(std::string name, std::string request, int status, Fields headers = {})
{
    EndpointCase row;
    row.name = std::move(name);
    row.request = std::move(request);
    row.status = status;
    row.headers = std::move(headers);
    return row;
}

EndpointCase pattern_answer(std::string name, std::string request, int status, Fields headers,
    std::uint64_t first, std::uint64_t bytes)
{
    auto row = answer(std::move(name), std::move(request), status, std::move(headers));
    row.pattern_first = first;
    row.body_bytes = bytes;
    return row;
}

EndpointCase text_answer(std::string name, std::string request, std::string text, int status = 200)
{
    auto row = answer(std::move(name), std::move(request), status);
    row.text = std::move(text);
    return row;
}

EndpointCase head_answer(std::string name, std::string target, Fields headers)
{
    auto row
        = answer(std::move(name), "HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, std::move(headers));
    row.head_only = true;
    return row;
}

std::vector<EndpointCase> endpoint_cases()
{
    const std::string file = std::to_string(test_max_bytes);
    return {
        pattern_answer("zero bytes", get("/__down?bytes=0"), 200,
            { { "content-length", "0" }, { "content-type", "application/octet-stream" } }, 0, 0),
        pattern_answer("one byte", get("/__down?bytes=1"), 200, { { "cache-control", "no-store" } }, 0, 1),
        pattern_answer(
            "64 KiB", get("/__down?bytes=65536"), 200, { { "content-length", "65536" } }, 0, 65'536),
        pattern_answer(
            "10 MB, past the pattern's end", get("/__down?bytes=10000000&cb=1234"), 200, {}, 0, 10'000'000),
        pattern_answer("cache-buster first", get("/__down?cb=99&bytes=5"), 200, {}, 0, 5),
        head_answer("head of a size", "/__down?bytes=65536", { { "content-length", "65536" } }),
        pattern_answer("range from the start", get("/__down?cb=7", "range: bytes=0-99999\r\n"), 206,
            { { "content-range", "bytes 0-99999/" + file }, { "content-length", "100000" } }, 0, 100'000),
        pattern_answer("range across the pattern's end", get("/__down", "range: bytes=1048570-1048585\r\n"),
            206, { { "content-range", "bytes 1048570-1048585/" + file } }, 1'048'570, 16),
        pattern_answer("open range", get("/__down", "range: bytes=19999990-\r\n"), 206,
            { { "content-range", "bytes 19999990-19999999/" + file } }, 19'999'990, 10),
        pattern_answer("suffix range", get("/__down", "range: bytes=-5\r\n"), 206,
            { { "content-range", "bytes 19999995-19999999/" + file } }, 19'999'995, 5),
        answer("range past the end", get("/__down", "range: bytes=" + file + "-\r\n"), 416,
            { { "content-range", "bytes */" + file } }),
        head_answer(
            "the whole file", "/__down", { { "content-length", file }, { "accept-ranges", "bytes" } }),
        text_answer("upload of nothing", post(""), "0"),
        text_answer("sized upload", post(std::string(100'000, 'u')), "100000"),
        text_answer("chunked upload",
            "POST /__up HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n7;ext=1\r\nworld!!\r\n0\r\n\r\n",
            "12"),
        answer("preflight of an upload",
            "OPTIONS /__up HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere\r\naccess-control-request-method: "
            "POST\r\n"
            "access-control-request-headers: content-type\r\n\r\n",
            204,
            { { "access-control-allow-methods", "POST, OPTIONS" },
                { "access-control-allow-headers", "content-type" } }),
        answer("preflight of a download",
            "OPTIONS /__down HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere\r\n\r\n", 204,
            { { "access-control-allow-methods", "GET, HEAD, OPTIONS" } }),
        answer("bytes not a number", get("/__down?bytes=12abc"), 400),
        answer("bytes empty", get("/__down?bytes="), 400),
        answer("bytes negative", get("/__down?bytes=-1"), 400),
        answer("bytes above the maximum", get("/__down?bytes=20000001"), 413),
        answer("bytes beyond 64 bits", get("/__down?bytes=99999999999999999999999"), 413),
        answer("upload above the maximum",
            "POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: 20000001\r\n\r\n", 413),
        answer("another method", "DELETE /__down HTTP/1.1\r\nHost: x\r\n\r\n", 405,
            { { "allow", "GET, HEAD, OPTIONS" } }),
        answer("download path of an upload", get("/__up"), 405, { { "allow", "POST, OPTIONS" } }),
        text_answer("another path", get("/elsewhere"),
            "Not found: the paths served are /__down, /__up, /.well-known/nq and the page at /.\n", 404),
        answer("an oversized head", get("/__down?bytes=1", "x-filler: " + std::string(20'000, 'f') + "\r\n"),
            431),
        answer("not HTTP at all", "HELLO THERE\r\n\r\n", 400),
    };
}

TEST(Server, EachEndpointAnswersAsDocumented)
{
    ServerProcess server({ "--max-bytes", std::to_string(test_max_bytes) });
    ASSERT_TRUE(server.started());
    for (const auto& row : endpoint_cases()) {
        SCOPED_TRACE(row.name);
        Connection connection(server.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(row.request));
        const auto response = connection.receive(row.head_only);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status) << response->body;
        expect_common_headers(*response);
        for (const auto& [name, value] : row.headers)
            EXPECT_EQ(response->header(name), value) << name;
        if (row.pattern_first) {
            EXPECT_EQ(response->body.size(), row.body_bytes);
            EXPECT_TRUE(is_pattern(response->body, *row.pattern_first));
        }
        if (row.text) {
            EXPECT_EQ(response->body, *row.text);
        }
        if (row.head_only) {
            EXPECT_TRUE(connection.quiet_for(100ms)) << "a HEAD answer carries no body";
        }
    }
}

TEST(Server, IndexIsThePageWithBothUrlsAndItsPartsAreServed)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Connection connection(server.port());
    struct Part {
        std::string path;
        std::string content_type;
        std::string contains;
    };
    const std::vector<Part> parts {
        { "/", "text/html; charset=utf-8", "http://127.0.0.1/__down" },
        { "/", "text/html; charset=utf-8", "http://127.0.0.1/__up" },
        { "/", "text/html; charset=utf-8", "<script type=\"module\" src=\"/test_page.js\"" },
        // A server without a history tells its page so, which then sends it no runs.
        { "/", "text/html; charset=utf-8", "<meta name=\"brisklane-history\" content=\"off\">" },
        { "/test_page.js", "text/javascript; charset=utf-8", "from './run_test.js'" },
        { "/requests.js", "text/javascript; charset=utf-8", "/__down?bytes=" },
        { "/app.css", "text/css; charset=utf-8", "--accent-strong: rgb(28, 98, 130)" },
        { "/icon.svg", "image/svg+xml", "<svg " },
    };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.path);
        ASSERT_TRUE(connection.send(get(part.path)));
        const auto response = connection.receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("content-type"), part.content_type);
        // The page loads nothing from elsewhere, runs no inline script and is not sniffed.
        EXPECT_TRUE(response->header("content-security-policy").starts_with("default-src 'self';"))
            << response->header("content-security-policy");
        EXPECT_EQ(response->header("content-security-policy").find("unsafe"), std::string::npos);
        EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
        EXPECT_EQ(response->header("cache-control"), "no-store");
        EXPECT_NE(response->body.find(part.contains), std::string::npos) << part.contains;
        EXPECT_EQ(response->body.find("@ORIGIN@"), std::string::npos);
        EXPECT_EQ(response->body.find("@HISTORY@"), std::string::npos);
    }
}

TEST(Server, KeepAliveServesRequestsInTurnOnOneConnection)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Connection connection(server.port());
    // Two requests in one write: the second waits in the server's buffer behind the first.
    ASSERT_TRUE(connection.send(get("/__down?bytes=3000") + post("abc") + get("/__down?bytes=7")));
    const auto first = connection.receive();
    const auto second = connection.receive();
    const auto third = connection.receive();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body.size(), 3000u);
    EXPECT_EQ(second->body, "3");
    EXPECT_EQ(third->body.size(), 7u);
}

TEST(Server, ABodysLastBytesLeaveWhenItEnds)
{
    // A body goes out in full segments only; its last partial one must leave as soon as the body
    // ends. Held back, every one of these answers would wait for the kernel's 200 ms hold to run
    // out. Their median is judged, not their sum: a loaded machine may hold up a few of them, but
    // not the half.
    constexpr auto kernel_hold = 200ms;
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Connection connection(server.port());
    std::vector<Clock::duration> took;
    for (int i = 0; i < 40; ++i) {
        const auto started = Clock::now();
        ASSERT_TRUE(connection.send(get("/__down?bytes=1001")));
        const auto response = connection.receive();
        took.push_back(Clock::now() - started);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->body.size(), 1001u);
    }
    const auto median = took.begin() + static_cast<std::ptrdiff_t>(took.size() / 2);
    std::nth_element(took.begin(), median, took.end());
    EXPECT_LT(*median, kernel_hold / 2);
}

TEST(Server, UploadIsAnsweredAfterItsLastByteWithTheServersOwnTime)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Connection connection(server.port());
    const std::string body(200'000, 'b');
    const std::string request = post(body);
    const auto half = request.size() - body.size() / 2;
    ASSERT_TRUE(connection.send(std::string_view(request).substr(0, half)));
    // Long enough that the server's own handling of the last half, slow as it may be on a loaded
    // machine, stays far below it.
    const std::chrono::milliseconds gap = 1s;
    EXPECT_TRUE(connection.quiet_for(gap)) << "answered before the body was in";
    ASSERT_TRUE(connection.send(std::string_view(request).substr(half)));
    const auto response = connection.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "200000");
    // The time the body took to arrive is the network's, not the server's.
    const auto timing = response->header("server-timing");
    const double reported_ms = std::stod(timing.substr(timing.find("dur=") + 4));
    EXPECT_LT(reported_ms, static_cast<double>(gap.count()));
}

// An upload's body is dropped as it arrives, up to its length and not a byte further: what follows
// it on the connection is the next request, however the client's writes cut the two.
TEST(Server, AnUploadTakesItsLengthAndLeavesTheNextRequest)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const std::string body(300'000, 'u');
    const std::string next = get("/__down?bytes=5");
    const std::string stream = post(body) + next;
    const auto body_start = stream.size() - next.size() - body.size();
    const auto body_end = stream.size() - next.size();
    const struct {
        const char* name;
        std::vector<std::size_t> cuts; // where one write ends and the next begins
    } cases[] = {
        { "all in one write", {} },
        { "the head alone first", { body_start } },
        { "the head with part of the body", { body_start + 1000 } },
        { "the body in pieces", { body_start, body_start + 70'000, body_start + 200'000 } },
        { "the body's last byte with the next request", { body_end - 1 } },
        { "the next request's first byte with the body", { body_end + 1 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.port());
        std::size_t from = 0;
        for (const auto cut : c.cuts) {
            ASSERT_TRUE(connection.send(std::string_view(stream).substr(from, cut - from)));
            from = cut;
            // Nothing is answered before the body's last byte, and the server reads what it has.
            if (cut < body_end) {
                EXPECT_TRUE(connection.quiet_for(200ms)) << "answered before the body was in";
            }
        }
        ASSERT_TRUE(connection.send(std::string_view(stream).substr(from)));
        const auto uploaded = connection.receive();
        ASSERT_TRUE(uploaded);
        EXPECT_EQ(uploaded->status, 200);
        EXPECT_EQ(uploaded->body, "300000");
        const auto downloaded = connection.receive();
        ASSERT_TRUE(downloaded);
        EXPECT_EQ(downloaded->status, 200);
        EXPECT_TRUE(is_pattern(downloaded->body, 0));
        EXPECT_EQ(downloaded->body.size(), 5u);
    }
}

TEST(Server, AHeadThatNeverCompletesIsClosedWhileOthersAreServed)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    Connection stalled(server.port());
    ASSERT_TRUE(stalled.send("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n"));
    Connection other(server.port());
    ASSERT_TRUE(other.send(get("/__down?bytes=1000")));
    const auto response = other.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), 1000u);
    // The server's limit for a head is ten seconds; allow for a loaded machine.
    EXPECT_TRUE(stalled.closed_within(40s));
}

TEST(Server, AClientThatVanishesMidBodyLeavesTheOthersServed)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    {
        Connection leaving(server.port());
        ASSERT_TRUE(leaving.send(get("/__down?bytes=1000000000")));
        std::uint64_t got = 0;
        while (got < 1'000'000) {
            const auto read = leaving.read_some(1'000'000 - got);
            ASSERT_GT(read, 0u);
            got += read;
        }
    } // closed with most of the body unread: the server's next send fails
    Connection staying(server.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(staying.send(get("/__down?bytes=10000000")));
        const auto response = staying.receive();
        ASSERT_TRUE(response);
        EXPECT_TRUE(is_pattern(response->body, 0));
        EXPECT_EQ(response->body.size(), 10'000'000u);
    }
    EXPECT_TRUE(server.running());
}

TEST(Server, TwoHundredKeepAliveClientsGetAndSendEveryByte)
{
    constexpr int clients = 200;
    constexpr int rounds = 3;
    ServerProcess server;
    ASSERT_TRUE(server.started());
    std::atomic<std::uint64_t> downloaded { 0 };
    std::atomic<std::uint64_t> uploaded { 0 };
    std::atomic<int> failures { 0 };
    std::uint64_t expected_down = 0;
    std::uint64_t expected_up = 0;
    for (int client = 0; client < clients; ++client) {
        for (int round = 0; round < rounds; ++round) {
            expected_down += 100'000 + static_cast<std::uint64_t>(client);
            expected_up += 10'000 + static_cast<std::uint64_t>(round);
        }
    }
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            Connection connection(server.port());
            for (int round = 0; round < rounds; ++round) {
                const auto size = 100'000 + static_cast<std::uint64_t>(client);
                const std::string body(10'000 + static_cast<std::size_t>(round), 'c');
                if (!connection.send(get("/__down?bytes=" + std::to_string(size)) + post(body))) break;
                const auto down = connection.receive(false, 60s);
                const auto up = connection.receive(false, 60s);
                if (!down || !up || !is_pattern(down->body, 0) || down->body.size() != size) {
                    ++failures;
                    break;
                }
                downloaded += down->body.size();
                uploaded += std::stoull(up->body);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(downloaded.load(), expected_down);
    EXPECT_EQ(uploaded.load(), expected_up);
}

TEST(Server, MaxRatePacesEachBody)
{
    // 8 Mbit/s is a megabyte a second: a 1,500,000-byte body takes about 1.5 s.
    ServerProcess server({ "--max-rate", "8" });
    ASSERT_TRUE(server.started());
    Connection connection(server.port());
    const auto started = Clock::now();
    ASSERT_TRUE(connection.send(get("/__down?bytes=1500000")));
    const auto response = connection.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), 1'500'000u);
    EXPECT_GE(Clock::now() - started, 1300ms);
}

// What the pace lets through at once: one full-sized Ethernet segment.
constexpr double segment_bytes = 1460;

TEST(Server, MaxRateHoldsFromTheFirstByte)
{
    struct Row {
        const char* name;
        bool upload;
        const char* rate_mbit;
        std::uint64_t bytes;
    };
    // Each takes 100 to 200 ms at its pace.
    const std::vector<Row> rows {
        { "download 10 kB", false, "0.8", 10'000 },
        { "download 100 kB", false, "8", 100'000 },
        { "download 1 MB", false, "40", 1'000'000 },
        { "download 10 MB", false, "400", 10'000'000 },
        { "upload 10 kB", true, "0.8", 10'000 },
        { "upload 100 kB", true, "8", 100'000 },
        { "upload 1 MB", true, "40", 1'000'000 },
        { "upload 10 MB", true, "400", 10'000'000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServerProcess server({ "--max-rate", row.rate_mbit });
        ASSERT_TRUE(server.started());
        const double bytes_per_second = std::stod(row.rate_mbit) * 1e6 / 8.0;
        Connection connection(server.port());
        const auto started = Clock::now();
        // The most of the body the client may have by `now`: the pace from the request's start,
        // 2% over at most, and a first segment at once.
        const auto allowed_by = [&](Clock::time_point now) {
            return 1.02 * bytes_per_second * std::chrono::duration<double>(now - started).count()
                + segment_bytes;
        };
        if (row.upload) {
            ASSERT_TRUE(connection.send(post(std::string(row.bytes, 'u'))));
            const auto response = connection.receive();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, std::to_string(row.bytes));
            EXPECT_GE(allowed_by(Clock::now()), static_cast<double>(row.bytes));
            continue;
        }
        ASSERT_TRUE(connection.send(get("/__down?bytes=" + std::to_string(row.bytes))));
        std::uint64_t body_bytes = 0;
        double worst_excess = -1e300;
        while (body_bytes < row.bytes) {
            const auto got = connection.next_body_bytes();
            ASSERT_GT(got, 0u) << "the body ended after " << body_bytes << " bytes";
            body_bytes += got;
            worst_excess = std::max(worst_excess, static_cast<double>(body_bytes) - allowed_by(Clock::now()));
        }
        EXPECT_LE(worst_excess, 0.0);
        EXPECT_EQ(body_bytes, row.bytes);
    }
}

TEST(Server, ASlowPaceMovesWholeSegmentsNotTicks)
{
    // 50 kB/s: a segment every 29 ms, where a wake every 10 ms would move 500 bytes each.
    ServerProcess server({ "--max-rate", "0.4" });
    ASSERT_TRUE(server.started());
    constexpr std::uint64_t segment = 1448;
    constexpr std::uint64_t body = 5 * segment;
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(get("/__down?bytes=" + std::to_string(body))));
    std::vector<std::uint64_t> pieces;
    for (std::uint64_t got = 0; got < body;) {
        pieces.push_back(connection.next_body_bytes());
        ASSERT_GT(pieces.back(), 0u) << "the body ended after " << got << " bytes";
        got += pieces.back();
    }
    // A late read may find two pieces in one; none but the last is less than a segment.
    pieces.pop_back();
    for (const auto piece : pieces)
        EXPECT_GE(piece, segment);
}

// One connection's whole exchange on a thread of its own: its request, the whole answer, and when
// it ended.
class Exchange {
public:
    Exchange(std::uint16_t port, const char* source, bool upload, std::uint64_t bytes)
        : m_connection(port, source)
        , m_thread([this, upload, bytes] {
            const auto request
                = upload ? post(std::string(bytes, 'u')) : get("/__down?bytes=" + std::to_string(bytes));
            if (!m_connection.send(request)) return;
            const auto response = m_connection.receive();
            m_ended = Clock::now();
            m_whole = response && response->status == 200
                && (upload ? response->body == std::to_string(bytes) : response->body.size() == bytes);
        })
    {
    }

    // Waits for the exchange: whether the whole answer came, and when.
    std::pair<bool, Clock::time_point> result()
    {
        m_thread.join();
        return { m_whole, m_ended };
    }

private:
    Connection m_connection;
    bool m_whole = false;
    Clock::time_point m_ended;
    std::thread m_thread;
};

TEST(Server, MaxRateIsEachClientsForAllItsConnectionsTogether)
{
    // 16 Mbit/s is 2 MB/s. The busy client's 16 connections move 8 MB: 4 s at the cap, which
    // they must share. The other client's one connection moves 2 MB meanwhile: 1 s at a cap of
    // its own, 5 s were it to share the busy client's as a 17th connection.
    constexpr double cap_bytes_per_second = 2'000'000;
    constexpr std::uint64_t busy_bytes = 500'000;
    constexpr std::uint64_t other_bytes = 2'000'000;
    const auto seconds_of = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    for (const bool upload : { false, true }) {
        SCOPED_TRACE(upload ? "upload" : "download");
        ServerProcess server({ "--max-rate", "16" });
        ASSERT_TRUE(server.started());
        const auto started = Clock::now();
        std::vector<std::unique_ptr<Exchange>> busy;
        for (int i = 0; i < 16; ++i)
            busy.push_back(std::make_unique<Exchange>(server.port(), "127.0.0.1", upload, busy_bytes));
        const auto other_started = Clock::now();
        Exchange other(server.port(), "127.0.0.2", upload, other_bytes);

        const auto [other_whole, other_ended] = other.result();
        ASSERT_TRUE(other_whole);
        Clock::time_point busy_ended = started;
        for (auto& exchange : busy) {
            const auto [whole, ended] = exchange->result();
            ASSERT_TRUE(whole);
            busy_ended = std::max(busy_ended, ended);
        }
        // Never over the cap by more than 2%, for either client; a loaded machine may only make
        // them slower.
        const double busy_rate = 16 * busy_bytes / seconds_of(started, busy_ended);
        const double other_rate = other_bytes / seconds_of(other_started, other_ended);
        EXPECT_LE(busy_rate, 1.02 * cap_bytes_per_second);
        EXPECT_LE(other_rate, 1.02 * cap_bytes_per_second);
        // The busy client's connections keep the cap filled, and the other client has a cap of its
        // own: far more than the share it would have of one cap for both.
        EXPECT_GE(busy_rate, cap_bytes_per_second / 4);
        EXPECT_GE(other_rate, cap_bytes_per_second / 3);
    }
}

TEST(Server, MaxRateIsEachDirectionsOfItsOwn)
{
    // At 2 MB/s, 4 uploads of 1 MB take 2 s; a download of 1 MB to the same client meanwhile
    // takes 0.5 s with a pace of its own, about 2.5 s were it a fifth share of one pace both ways.
    constexpr double cap_bytes_per_second = 2'000'000;
    constexpr std::uint64_t bytes = 1'000'000;
    ServerProcess server({ "--max-rate", "16" });
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<Exchange>> uploads;
    for (int i = 0; i < 4; ++i)
        uploads.push_back(std::make_unique<Exchange>(server.port(), "127.0.0.1", true, bytes));
    const auto started = Clock::now();
    Exchange download(server.port(), "127.0.0.1", false, bytes);
    const auto [whole, ended] = download.result();
    ASSERT_TRUE(whole);
    for (auto& upload : uploads)
        EXPECT_TRUE(upload->result().first);
    const double rate = bytes / std::chrono::duration<double>(ended - started).count();
    EXPECT_LE(rate, 1.02 * cap_bytes_per_second);
    EXPECT_GE(rate, cap_bytes_per_second / 3);
}

TEST(Server, SigtermWhileTransfersRunEndsTheServerWithZero)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    // Bodies far larger than the socket buffers, unread: the server is mid-send on each.
    std::vector<std::unique_ptr<Connection>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::make_unique<Connection>(server.port()));
        ASSERT_TRUE(stuck.back()->send(get("/__down?bytes=1000000000")));
        ASSERT_GT(stuck.back()->read_some(1000), 0u);
    }
    const auto started = Clock::now();
    EXPECT_EQ(server.terminate(10s), 0);
    // It has to end within a second; the margin is for a loaded machine.
    EXPECT_LT(Clock::now() - started, 5s);
    for (auto& connection : stuck)
        EXPECT_TRUE(connection->closed_within(10s));
}

TEST(Server, APortInUseIsOneErrorLineAndStatusOne)
{
    ServerProcess first;
    ASSERT_TRUE(first.started());
    const auto second = test::run_program(
        BRISKLANE_SERVER_PATH, { "--listen", "127.0.0.1:" + std::to_string(first.port()) }, nullptr, 30s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(second.out.empty()) << second.out;
    EXPECT_TRUE(second.err.starts_with("Error: ")) << second.err;
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
}

TEST(Server, ArgumentsHelpAndVersion)
{
    struct Row {
        std::vector<std::string> args;
        int exit_code;
        const char* expected_out;
        // Names the option and the values it takes; empty where the parser's own words are enough.
        std::string expected_err;
    };
    const std::string bytes_range
        = "--max-bytes: N must be a whole number of bytes from 0 to 18446744073709551615";
    const std::string rate_range
        = "--max-rate: MBIT must be a number of megabits per second from 0.000008 to 1000000";
    const std::string share_range
        = "--max-per-client: COUNT must be a whole number of connections from 1 to 1000000";
    const std::vector<Row> rows {
        { { "--help" }, 0, "--max-rate", "" },
        { { "--version" }, 0, "brisklane-server ", "" },
        { { "--listen", "8080" }, 2, "", "--listen" },
        { { "--listen", "::1:8080" }, 2, "", "--listen" },
        { { "--max-bytes", "-5" }, 2, "", bytes_range },
        { { "--max-bytes", "99999999999999999999" }, 2, "", bytes_range },
        { { "--max-bytes", "1e9" }, 2, "", bytes_range },
        { { "--max-rate", "-3" }, 2, "", rate_range },
        { { "--max-rate", "1e300" }, 2, "", rate_range },
        { { "--max-rate", "1000000.5" }, 2, "", rate_range },
        { { "--max-rate", "nan" }, 2, "", rate_range },
        { { "--max-rate", "inf" }, 2, "", rate_range },
        { { "--max-rate", "0" }, 2, "", rate_range },
        { { "--max-rate", "0.0000079" }, 2, "", rate_range },
        { { "--max-rate", "fast" }, 2, "", rate_range },
        { { "--max-per-client", "0" }, 2, "", share_range },
        { { "--max-per-client", "1000001" }, 2, "", share_range },
        { { "--max-per-client", "-1" }, 2, "", share_range },
        { { "--frobnicate" }, 2, "", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        const auto run = test::run_program(BRISKLANE_SERVER_PATH, row.args, nullptr, 30s);
        EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
        EXPECT_NE(run.out.find(row.expected_out), std::string::npos) << run.out;
        if (row.exit_code == 2) {
            const auto first_line = run.err.substr(0, run.err.find('\n'));
            EXPECT_NE(first_line.find(row.expected_err), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("\nUsage: brisklane-server"), std::string::npos) << run.err;
        }
    }
}

TEST(Server, TheEdgesOfEachNumberAreAccepted)
{
    const std::vector<std::vector<std::string>> rows {
        { "--max-rate", "0.000008" },
        { "--max-rate", "1000000" },
        { "--max-bytes", "0" },
        { "--max-bytes", "18446744073709551615" },
        { "--max-per-client", "1" },
        { "--max-per-client", "1000000" },
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args.front() + " " + args.back());
        ServerProcess server(args);
        EXPECT_TRUE(server.started());
    }
}

} // namespace
} // namespace brisklane::server
