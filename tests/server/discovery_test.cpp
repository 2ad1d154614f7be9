/*
 * Starts real server processes and asks them over raw connections for the JSON document at
 * /.well-known/nq, which names the URLs a client should measure with. Requests are written out
 * byte for byte, so a test can choose the Host header, the request-line form and the HTTP version,
 * or leave the host out. The answers are compared with document_for, and the named URLs are then
 * requested in turn to show that the same server serves them.
 */
#include "support/program_run.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brisklane::server {
namespace {

using test::ServerProcess;
using Connection = test::RawConnection;

constexpr std::string_view path = "/.well-known/nq";

std::optional<test::Response> ask(std::uint16_t port, const std::string& request, bool head_only = false)
{
    // Each request gets a fresh connection. head_only must be true for HEAD, whose answer carries
    // a content-length but no body to wait for.
    Connection connection(port);
    if (!connection.send(request)) return std::nullopt;
    return connection.receive(head_only);
}

nlohmann::json document_for(const std::string& base, const std::string& large_bytes)
{
    // The braces become JSON objects because each inner list is a string key and a value.
    // Comparing whole documents makes an extra or missing key fail too.
    return { { "version", 1 },
        { "urls",
            { { "large_download_url", base + "/__down?bytes=" + large_bytes },
                { "small_download_url", base + "/__down?bytes=1" }, { "upload_url", base + "/__up" } } } };
}

TEST(Discovery, TheDocumentNamesUrlsOnTheHostTheClientUsed)
{
    ServerProcess server({ "--max-bytes", "20000000" });
    ASSERT_TRUE(server.started());
    const auto own = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::string request;
        std::string base;
    };
    // In the absolute form the host in the request line wins over the Host header, so x must not
    // appear in the answer.
    const Case cases[] = {
        { "host header", "GET /.well-known/nq HTTP/1.1\r\nHost: speed.example:8080\r\n\r\n",
            "http://speed.example:8080" },
        { "IPv6 host", "GET /.well-known/nq HTTP/1.1\r\nHost: [::1]:81\r\n\r\n", "http://[::1]:81" },
        { "absolute form", "GET http://other.example/.well-known/nq HTTP/1.1\r\nHost: x\r\n\r\n",
            "http://other.example" },
        // With no host of the client's (a Host that would break the JSON is refused before this),
        // the server names its own address.
        { "no host", "GET /.well-known/nq HTTP/1.0\r\n\r\n", "http://" + own },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = ask(server.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << response->body;
        EXPECT_EQ(response->header("content-type"), "application/json");
        // The false turns off exceptions: text that is not JSON gives a discarded value, and the
        // check after it can print the body.
        const auto document = nlohmann::json::parse(response->body, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << response->body;
        // Below 8 GB the large object is the largest the server allows.
        EXPECT_EQ(document, document_for(c.base, "20000000"));
    }
}

TEST(Discovery, EachNamedUrlIsServed)
{
    ServerProcess server({ "--max-bytes", "20000000" });
    ASSERT_TRUE(server.started());
    const auto host = "127.0.0.1:" + std::to_string(server.port());
    const auto response = ask(server.port(), "GET /.well-known/nq HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(response);
    const auto urls = nlohmann::json::parse(response->body)["urls"];
    // Cuts a named URL down to its path and query, the form the request lines below need, after
    // checking that it points at this server.
    const auto target = [&](const char* name) {
        const auto url = urls[name].get<std::string>();
        EXPECT_TRUE(url.starts_with("http://" + host + "/")) << url;
        return url.substr(std::string("http://" + host).size());
    };

    // HEAD shows the size of the large object without moving its 20 MB.
    const auto large = ask(server.port(),
        "HEAD " + target("large_download_url") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200);
    EXPECT_EQ(large->header("content-length"), "20000000");
    const auto small = ask(
        server.port(), "GET " + target("small_download_url") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(small->body.size(), 1u);
    // The server answers an upload with the number of bytes it took: 5 for hello.
    const auto upload = ask(server.port(),
        "POST " + target("upload_url") + " HTTP/1.1\r\nHost: " + host + "\r\ncontent-length: 5\r\n\r\nhello");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
    EXPECT_EQ(upload->body, "5");
}

TEST(Discovery, TheDefaultLargeObjectIsAtLeastEightGigabytes)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const auto response = ask(server.port(), "GET /.well-known/nq HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(response);
    // Without --max-bytes the large object is 10,000,000,000 bytes, above the 8 GB floor.
    EXPECT_EQ(nlohmann::json::parse(response->body), document_for("http://h", "10000000000"));

    const auto head = ask(server.port(), "HEAD /.well-known/nq HTTP/1.1\r\nHost: h\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(response->body.size()));
    // The document can only be read: another method gets 405, with the allowed ones named in the
    // allow header. The zero content-length makes the request complete without a body.
    const auto post
        = ask(server.port(), "POST /.well-known/nq HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), "GET, HEAD");
}

} // namespace
} // namespace brisklane::server
