/*
 * Fetches a 300,000-byte body from a scripted test server and adds up the chunks until a read
 * gives 0, which shows that reading in pieces neither loses nor adds bytes.
 */
#include "engine/http_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

RequestForm get_form(std::string url)
{
    // The URL is captured by value because the callable runs after this function has returned, and
    // each call builds a new request.
    return [url] {
        Request request;
        request.url = url;
        return request;
    };
}

TEST(HttpClient, DownloadsABodyInChunks)
{
    TestServer server;
    Reply reply;
    reply.body_bytes = 300'000;
    server.script({ reply });
    auto client = build_http_client(10s);
    ASSERT_TRUE(client) << client.error();
    CancelFlag cancel;
    auto attempt = send_with_backoff(*client, "Download", get_form(server.url("/x")), std::nullopt, cancel);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt->response.status(), 200);
    std::array<std::byte, max_body_read> buffer {};
    std::uint64_t total = 0;
    // Only the total is checked, as the sizes of single chunks may vary from run to run.
    for (;;) {
        auto got = read_body_chunk(attempt->response, BodyBuffer(buffer), max_body_read);
        ASSERT_TRUE(got) << got.error();
        if (*got == 0) break;
        total += *got;
    }
    EXPECT_EQ(total, 300'000u);
}

} // namespace
} // namespace brisklane::engine
