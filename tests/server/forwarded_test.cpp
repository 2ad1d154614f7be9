/*
 * Checks whom the server takes a request to come from, and what it then reports as metrics. The
 * first tests call the parsing functions directly with tables of rows: address blocks, PROXY
 * headers and X-Forwarded-For values. The later ones start an in-process server and talk to it
 * over raw connections, reading its decision back from the status of /metrics or from the limit on
 * connections per client. The last two build the metrics text from values set by hand, with no
 * server running. Small helpers turn literals into addresses, ranges, header bytes and settings,
 * and SCOPED_TRACE names the failing row.
 */
#include "server/address_ranges.hpp"
#include "server/forwarded.hpp"
#include "server/server_metrics.hpp"
#include "support/in_process_server.hpp"
#include "support/poll_until.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {
namespace {

using namespace std::chrono_literals;
using test::InProcessServer;
using test::RawConnection;
namespace ip = boost::asio::ip;

// This overload of make_address throws on malformed text, so a typing error in a row ends the test
// with an exception instead of comparing a wrong address.
ip::address address(const char* text)
{
    return ip::make_address(text);
}

// A parse failure is recorded with the text but does not stop the caller, which goes on with
// default-constructed ranges. The rows after a bad one are therefore still checked.
AddressRanges ranges(const char* text)
{
    const auto parsed = AddressRanges::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(AddressRanges {});
}

TEST(AddressRanges, BlocksMatchTheirNetworksInEitherForm)
{
    struct Row {
        const char* blocks;
        const char* address;
        bool inside;
    };
    const std::vector<Row> rows {
        { "10.0.0.0/8", "10.200.1.2", true },
        { "10.0.0.0/8", "11.0.0.1", false },
        { "10.0.0.0/8", "::ffff:10.1.2.3", true },
        { "192.0.2.7", "192.0.2.7", true },
        { "192.0.2.7", "192.0.2.8", false },
        { "192.0.2.0/25", "192.0.2.127", true },
        { "192.0.2.0/25", "192.0.2.128", false },
        { "2001:db8::/32", "2001:db8:ffff::1", true },
        { "2001:db8::/32", "2001:db9::1", false },
        { "0.0.0.0/0", "203.0.113.9", true },
        { "0.0.0.0/0", "2001:db8::1", false },
        { "127.0.0.1/32, ::1", "::1", true },
        { "127.0.0.1/32,::1", "127.0.0.1", true },
        { "", "127.0.0.1", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.blocks) + " " + row.address);
        EXPECT_EQ(ranges(row.blocks).contains(address(row.address)), row.inside);
    }
    // Prefixes one past the width of the address (32 and 128 bits), a missing prefix, three
    // octets, a host name, trailing characters and a scoped address must each make the whole text
    // fail to parse.
    for (const char* bad :
        { "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host.example", "10.0.0.0/8x", "fe80::1%1/64" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AddressRanges::parse(bad));
    }
}

// Builds a binary PROXY v2 header: 12 signature bytes, version and command, family, a two-byte
// length and then the address block. The total is 16 bytes plus the block, so 12 address bytes
// give 28, the length the TCP4 row expects.
std::string v2_header(
    unsigned char command, unsigned char family, const std::vector<unsigned char>& addresses)
{
    // The signature contains a NUL, so the explicit count of 12 is needed: without it the string
    // would end after the first four bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of this byte is the version, 2, and the low half the command: command 1 gives
    // 0x21.
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    // The length goes out high byte first, as network order requires: 12 becomes 0x00 0x0c.
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    header.append(addresses.begin(), addresses.end());
    return header;
}

TEST(ProxyHeader, EachFormIsReadOrRefusedAndOtherProtocolsPass)
{
    // Source address, destination address, then the two ports: 0x3039 is 12345 and 0x1f90 is 8080.
    const std::vector<unsigned char> tcp4 { 192, 0, 2, 10, 127, 0, 0, 1, 0x30, 0x39, 0x1f, 0x90 };
    // Two 16-byte addresses and two 2-byte ports make 36 bytes. The bytes set below spell the
    // source 2001:db8::5, and the destination and ports stay zero.
    std::vector<unsigned char> tcp6(36, 0);
    tcp6[0] = 0x20;
    tcp6[1] = 0x01;
    tcp6[2] = 0x0d;
    tcp6[3] = 0xb8;
    tcp6[15] = 5;
    struct Row {
        std::string name;
        std::string bytes;
        ProxyHeader::Kind kind;
        // For a complete header this is its size, which tells where the HTTP bytes begin. For
        // NeedMore it is the total needed before another attempt makes sense: "PRO" wants the 6
        // bytes of "PROXY ", the 16 bytes of an unfinished v1 line want 17, and a v2 header cut at
        // 20 wants the 28 its length field announces.
        std::size_t length;
        std::optional<std::string> source;
    };
    const std::string v1 = "PROXY TCP4 192.0.2.10 127.0.0.1 12345 8080\r\n";
    const std::vector<Row> rows {
        { "v1 TCP4", v1 + "GET / HTTP/1.1\r\n", ProxyHeader::Kind::Client, v1.size(), "192.0.2.10" },
        { "v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 1 2\r\n", ProxyHeader::Kind::Client, 32, "2001:db8::5" },
        { "v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyHeader::Kind::Local, 15, std::nullopt },
        { "v1 still arriving", "PROXY TCP4 192.0", ProxyHeader::Kind::NeedMore, 17, std::nullopt },
        { "v1 signature still arriving", "PRO", ProxyHeader::Kind::NeedMore, 6, std::nullopt },
        { "v1 family and address apart", "PROXY TCP4 2001:db8::5 ::1 1 2\r\n", ProxyHeader::Kind::Invalid, 0,
            std::nullopt },
        { "v1 port out of range", "PROXY TCP4 192.0.2.1 127.0.0.1 1 65536\r\n", ProxyHeader::Kind::Invalid, 0,
            std::nullopt },
        { "v1 a word too many", "PROXY TCP4 192.0.2.1 127.0.0.1 1 2 3\r\n", ProxyHeader::Kind::Invalid, 0,
            std::nullopt },
        { "v1 without its end", "PROXY TCP4 " + std::string(120, '1'), ProxyHeader::Kind::Invalid, 0,
            std::nullopt },
        { "v2 TCP4", v2_header(1, 0x11, tcp4) + "GET", ProxyHeader::Kind::Client, 28, "192.0.2.10" },
        { "v2 TCP6", v2_header(1, 0x21, tcp6), ProxyHeader::Kind::Client, 52, "2001:db8::5" },
        { "v2 LOCAL", v2_header(0, 0x00, {}), ProxyHeader::Kind::Local, 16, std::nullopt },
        { "v2 with room for TLVs", v2_header(1, 0x11, std::vector<unsigned char>(40, 1)),
            ProxyHeader::Kind::Client, 56, "1.1.1.1" },
        { "v2 addresses still arriving", v2_header(1, 0x11, tcp4).substr(0, 20), ProxyHeader::Kind::NeedMore,
            28, std::nullopt },
        { "v2 too short for its family", v2_header(1, 0x11, { 1, 2, 3 }), ProxyHeader::Kind::Invalid, 0,
            std::nullopt },
        { "v2 unknown command", v2_header(2, 0x11, tcp4), ProxyHeader::Kind::Invalid, 0, std::nullopt },
        { "HTTP", "GET / HTTP/1.1\r\n", ProxyHeader::Kind::None, 0, std::nullopt },
        { "TLS", "\x16\x03\x01", ProxyHeader::Kind::None, 0, std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto header = read_proxy_header(row.bytes);
        EXPECT_EQ(header.kind, row.kind);
        // The zero in the Invalid and None rows is a filler, so the length is compared just for
        // the other kinds.
        if (row.kind != ProxyHeader::Kind::Invalid && row.kind != ProxyHeader::Kind::None) {
            EXPECT_EQ(header.length, row.length);
        }
        // Both sides are optionals, so a source that appears where none is expected fails just as
        // a missing one does.
        EXPECT_EQ(header.source ? std::optional(header.source->to_string()) : std::nullopt, row.source);
    }
}

TEST(ForwardedFor, OnlyWhatTrustedHopsAppendedIsBelieved)
{
    const auto trusted = ranges("10.0.0.0/8");
    struct Row {
        const char* peer;
        const char* forwarded_for;
        const char* client;
    };
    const std::vector<Row> rows {
        { "198.51.100.1", "203.0.113.5", "198.51.100.1" }, // a forged header from anyone else
        { "10.0.0.1", "203.0.113.5", "203.0.113.5" },
        { "10.0.0.1", "", "10.0.0.1" },
        { "10.0.0.1", "1.2.3.4, 203.0.113.5", "203.0.113.5" }, // the client's own claim comes first
        { "10.0.0.1", "203.0.113.5, 10.0.0.2", "203.0.113.5" }, // through two proxies
        { "10.0.0.1", "10.0.0.3,10.0.0.2", "10.0.0.3" }, // every hop trusted: the farthest
        { "10.0.0.1", "203.0.113.5, unknown", "10.0.0.1" }, // a hop that wrote no address
        { "10.0.0.1", "::ffff:203.0.113.5", "203.0.113.5" },
        { "10.0.0.1", "2001:db8::7", "2001:db8::7" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.peer) + " " + row.forwarded_for);
        EXPECT_EQ(forwarded_client(address(row.peer), row.forwarded_for, trusted), address(row.client));
    }
}

// Shared by the server tests below, which differ in the proxies they trust. The byte limit of ten
// thousand million does not fit in 32 bits.
ServeSettings metrics_settings(const char* trusted)
{
    ServeSettings settings;
    settings.max_bytes = 10'000'000'000;
    settings.trusted_proxies = ranges(trusted);
    settings.metrics_from = ranges("192.0.2.1");
    return settings;
}

// Sends one request on a connection of its own and returns the answer's status. A failed send or a
// missing answer gives 0, which is no HTTP status and so matches no row.
int metrics_status(std::uint16_t port, const std::string& before_head, const std::string& fields,
    const char* source = nullptr)
{
    RawConnection connection(port, source);
    // The PROXY header goes out in the same send as the request, so the server has to take off
    // exactly the header's bytes and read HTTP from there.
    if (!connection.send(before_head + "GET /metrics HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n")) return 0;
    const auto response = connection.receive();
    return response ? response->status : 0;
}

// /metrics is readable from 192.0.2.1 alone, so its answer tells whom the server took a request for.
TEST(ForwardedFor, TheClientIsTakenFromHeadersOnlyWhenThePeerIsTrusted)
{
    struct Row {
        std::string name;
        const char* trusted;
        std::string before_head;
        std::string fields;
        int status;
    };
    const std::string proxy_v1 = "PROXY TCP4 192.0.2.1 127.0.0.1 4000 80\r\n";
    const std::vector<Row> rows {
        { "a forged X-Forwarded-For", "10.0.0.0/8", "", "X-Forwarded-For: 192.0.2.1\r\n", 403 },
        { "a trusted X-Forwarded-For", "127.0.0.1", "", "X-Forwarded-For: 192.0.2.1\r\n", 200 },
        { "the client's own claim before the proxy's", "127.0.0.1", "",
            "X-Forwarded-For: 192.0.2.1, 198.51.100.4\r\n", 403 },
        { "headers joined in order", "127.0.0.1", "",
            "X-Forwarded-For: 198.51.100.4\r\nX-Forwarded-For: 192.0.2.1\r\n", 200 },
        { "a trusted PROXY header", "127.0.0.1", proxy_v1, "", 200 },
        { "a trusted PROXY header naming another", "127.0.0.1",
            "PROXY TCP4 198.51.100.4 127.0.0.1 4000 80\r\n", "X-Forwarded-For: 192.0.2.1\r\n", 403 },
        { "a PROXY v2 header", "127.0.0.1",
            v2_header(1, 0x11, { 192, 0, 2, 1, 127, 0, 0, 1, 0x10, 0, 0, 80 }), "", 200 },
        { "a forged PROXY header is no HTTP", "10.0.0.0/8", proxy_v1, "", 400 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The trusted proxies are part of the settings a server starts with, so each row gets a
        // server of its own.
        InProcessServer server(metrics_settings(row.trusted));
        ASSERT_TRUE(server.started());
        EXPECT_EQ(metrics_status(server.port(), row.before_head, row.fields), row.status);
    }
}

TEST(ForwardedFor, AProxysConnectionsCountForTheClientsItNames)
{
    auto settings = metrics_settings("127.0.0.1");
    settings.max_connections_per_client = 1;
    InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    const auto request = [](const char* client) {
        return std::string("GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ") + client
            + "\r\n\r\n";
    };
    // Three connections from the proxy, more than one client's share: two clients get theirs.
    RawConnection first(server.port());
    ASSERT_TRUE(first.send(request("198.51.100.1")));
    // Reading the answer before opening the next connection makes sure the server has already
    // assigned this one to its client. The object stays in scope to the end of the test, so the
    // client's single place remains taken.
    const auto first_answer = first.receive();
    ASSERT_TRUE(first_answer);
    EXPECT_EQ(first_answer->status, 200);
    RawConnection other(server.port());
    ASSERT_TRUE(other.send(request("198.51.100.2")));
    const auto other_answer = other.receive();
    ASSERT_TRUE(other_answer);
    EXPECT_EQ(other_answer->status, 200);
    // The first client's second connection is one beyond its share.
    RawConnection second(server.port());
    ASSERT_TRUE(second.send(request("198.51.100.1")));
    const auto second_answer = second.receive();
    ASSERT_TRUE(second_answer);
    EXPECT_EQ(second_answer->status, 503);
}

TEST(ServerMetrics, CountersFollowWhatTheServerDid)
{
    InProcessServer server(metrics_settings("127.0.0.1"));
    ASSERT_TRUE(server.started());
    const auto exchange = [&](const std::string& bytes) {
        RawConnection connection(server.port());
        EXPECT_TRUE(connection.send(bytes));
        return connection.receive();
    };
    // These assertions check just that an answer came; what the server made of each request is
    // read from the counters afterwards.
    ASSERT_TRUE(exchange("GET /__down?bytes=12345 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(
        exchange("POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: 777\r\n\r\n" + std::string(777, 'u')));
    // This request has a byte count that is no number and the next one lacks the Host field that
    // HTTP/1.1 requires. Together they make the two bad_request refusals expected below.
    ASSERT_TRUE(exchange("GET /__down?bytes=x HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(exchange("GET /__down?bytes=1 HTTP/1.1\r\n\r\n"));
    // Each line ends in its newline so that a search for " 1" cannot be satisfied by " 12345".
    const std::vector<std::string> expected {
        "brisklane_server_test_requests_total{direction=\"download\"} 1\n",
        "brisklane_server_test_requests_total{direction=\"upload\"} 1\n",
        "brisklane_server_transferred_bytes_total{direction=\"download\"} 12345\n",
        "brisklane_server_transferred_bytes_total{direction=\"upload\"} 777\n",
        "brisklane_server_refused_total{cause=\"bad_request\"} 2\n"
    };
    // A body's bytes are counted once the kernel has taken them, which may be just after the client
    // has them: the counters are read until they have caught up.
    std::optional<test::Response> metrics;
    // The answer is kept outside the lambda, so that when the wait runs out the last text read can
    // be printed with the failure.
    const bool caught_up = test::poll_until([&] {
        RawConnection reader(server.port());
        if (!reader.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n"))
            return false;
        metrics = reader.receive();
        return metrics && std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return metrics->body.find(line) != std::string::npos;
        });
    });
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(caught_up) << metrics->body;
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics->header("access-control-allow-origin"), "");
}

TEST(ServerMetrics, RefusalsAreCountedByCause)
{
    ServerMetrics metrics;
    // The two 400s share a cause, and 408, 413, 414 and 431 have one each. A 503 must not be
    // counted as cap or client_cap from its status: cap has to end at 1, which comes from the
    // explicit call below, and client_cap at 0, printed all the same.
    for (const unsigned status : { 400U, 400U, 408U, 413U, 414U, 431U, 200U, 404U, 503U })
        if (const auto cause = refusal_of(status)) metrics.refuse(*cause);
    metrics.refuse(Refusal::Cap);
    // A total beyond 32 bits has to come out in full digits, not shortened or in exponent form.
    metrics.sent_bytes.add(10'000'000'000);
    const auto text = metrics_text(metrics);
    for (const char* line :
        { "{cause=\"cap\"} 1\n", "{cause=\"client_cap\"} 0\n", "{cause=\"bad_request\"} 2\n",
            "{cause=\"timeout\"} 1\n", "{cause=\"too_large\"} 1\n", "{cause=\"uri_too_long\"} 1\n",
            "{cause=\"head_too_large\"} 1\n", "{direction=\"download\"} 10000000000\n" }) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

TEST(ServerMetrics, LastResultsAreInBaseUnitsWithEscapedLabels)
{
    // Fields not set here, such as the upload rate, stay without a value, and the test relies on
    // that further down.
    history::RunRow run;
    run.probe = "kitchen \"pi\"\\";
    run.download_url = "http://192.0.2.1:8080/__down";
    run.ended_unix_ms = 1'766'000'000'250;
    run.latency_ms = 12.3456;
    run.download_mbps = 94.1234;
    run.status = history::RunStatus::Done;
    // One second after the run its verdict is still recent enough to be given; the last check asks
    // again one millisecond past judged_run_ms.
    const auto text = last_results_text({ { run, true } }, run.ended_unix_ms + 1000);
    // In a label value a quote becomes \" and a backslash becomes \\, so the backslash that ends
    // the probe's name cannot swallow the closing quote.
    const std::string labels = "{probe=\"kitchen \\\"pi\\\"\\\\\",target=\"http://192.0.2.1:8080/__down\"}";
    // Worked out from the run: 12.3456 ms is 0.0123456 s, written as 0.012346; 94.1234 Mbit/s is
    // rounded to 94.123 and written as 94123000 bit/s; the end time becomes seconds with a
    // fraction. The verdict line reopens the labels by dropping the closing brace, and carries the
    // run's end in milliseconds as its own timestamp.
    for (const auto& line : { "brisklane_last_result_latency_seconds" + labels + " 0.012346\n",
             "brisklane_last_result_download_bits_per_second" + labels + " 94123000\n",
             "brisklane_last_result_timestamp_seconds" + labels + " 1766000000.25\n",
             "brisklane_last_result_success" + labels + " 1\n",
             "brisklane_run_verdict" + labels.substr(0, labels.size() - 1)
                 + ",verdict=\"bad\"} 1 1766000000250\n" }) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // A rate that was not measured gives no line at all, since a zero would read as a measured
    // speed.
    EXPECT_EQ(text.find("upload_bits_per_second" + labels), std::string::npos);
    // Long after the run its verdict is no longer given: Prometheus would refuse so old a sample.
    EXPECT_EQ(last_results_text({ { run, true } }, run.ended_unix_ms + judged_run_ms + 1).find("verdict=\""),
        std::string::npos);
}

} // namespace
} // namespace brisklane::server
