/*
 * Drives the HTTP client against small local servers and checks the exact texts, byte counts and
 * timings that the measuring code depends on. Most tests script a server's replies, send through
 * send_with_backoff, which builds a new request from a form for each attempt, and then read the
 * body in chunks. Forms, sources and reply builders at the top are shared by the tests. Order
 * matters in many of them: a body has to be read to its end before its connection can serve again,
 * and helper threads are joined before any check that may leave the test.
 */
#include "engine/http/http_client.hpp"
#include "engine/http/http_failure.hpp"
#include "engine/run/server_timing.hpp"
#include "support/skip.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;
using test::make_client;
using test::Reply;
using test::TestServer;

// How soon Stop, or a wait that must not be made, ends an attempt. A prompt end takes a wake-up
// or two, but the machine running the tests is shared and may leave a thread waiting for a long
// time; every slow end these tests catch (a wait of a whole back-off, of a head 30 s away, of the
// next chunk of a slow body) takes far longer than this.
constexpr auto prompt = 3s;

// Returns a recipe rather than a request, because a rate-limited attempt is sent again and each
// attempt needs a request of its own. The url and headers are captured by value, so the form stays
// valid after the caller's strings are gone.
RequestForm get_form(std::string url, std::vector<std::pair<std::string, std::string>> headers = {})
{
    return [url, headers] {
        Request request;
        request.url = url;
        request.headers = headers;
        return request;
    };
}

// Serves `size` bytes of one value; optionally fails (after setting a flag) once `fail_after`
// bytes are out, as the upload source does when the user stops.
class CountingSource final : public BodySource {
public:
    // Without fail_after the source runs to its end. The flag is held as a copy, so setting it
    // here has to reach the caller's flag: the test with a failing upload source relies on that to
    // see "cancelled".
    CountingSource(std::uint64_t size, std::optional<std::uint64_t> fail_after = std::nullopt,
        std::optional<CancelFlag> cancel_on_fail = std::nullopt)
        : m_left(size)
        , m_fail_after(fail_after)
        , m_cancel(std::move(cancel_on_fail))
    {
    }

    // Hands out as much as fits and returns 0 once nothing is left. A size of 100 pulled through a
    // 64-byte buffer gives 64, then 36, then 0.
    Result<std::size_t> pull(std::span<std::byte> buffer) override
    {
        // Checked before serving, so the pull that crosses the mark still succeeds and the one
        // after it fails. The flag is set before the failure is returned, so whoever handles the
        // failure already finds the stop.
        if (m_fail_after && m_served >= *m_fail_after) {
            if (m_cancel) m_cancel->set();
            return fail("source stopped");
        }
        // The minimum is taken in 64 bits before the cast, so a remainder too large for size_t
        // cannot be cut down to a wrong count.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_left));
        std::fill_n(buffer.begin(), count, std::byte { 0x5a });
        m_left -= count;
        m_served += count;
        return count;
    }

private:
    // Bytes still to hand out; together with m_served it adds up to the size given at the start.
    std::uint64_t m_left;
    std::uint64_t m_served = 0;
    std::optional<std::uint64_t> m_fail_after;
    std::optional<CancelFlag> m_cancel;
};

// One GET through the attempt loop, with no deadline and nobody pressing Stop: how most tests send.
Result<TransferAttempt> send_get(HttpClient& client, std::string url, std::string_view label = "Download")
{
    return send_with_backoff(client, label, get_form(std::move(url)), std::nullopt, CancelFlag {});
}

// A source is used up as it is pulled, so the form makes a new one for each attempt; sharing one
// would send a retry with too few bytes. The size is given twice, to the source and as body_size,
// and the two must agree because body_size is announced as the content-length.
RequestForm post_form(std::string url, std::uint64_t size)
{
    return [url, size] {
        Request request;
        request.method = Method::Post;
        request.url = url;
        request.headers = { { "content-type", "application/octet-stream" } };
        request.body = std::make_unique<CountingSource>(size);
        request.body_size = size;
        // Puts the request under the deadline. get_form leaves this alone, so tests that need a
        // timed GET wrap that form and set it themselves.
        request.timed = true;
        return request;
    };
}

// A well-formed answer with the given status; the server adds the framing. Use raw_reply for
// anything that is not proper HTTP.
Reply reply_with(int status, test::Headers headers = {}, std::string body = {})
{
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
}

// Sends the bytes exactly as given and then ends as told: closing, resetting, or stalling with the
// connection open. Empty bytes are still a raw reply, so the peer can hang up without a word.
Reply raw_reply(std::string bytes, Reply::End end)
{
    Reply reply;
    reply.raw = std::move(bytes);
    reply.raw_end = end;
    return reply;
}

// Reads a body that must break off until its read fails: the bytes read before, and the failure.
std::pair<std::uint64_t, std::string> read_until_failure(Response& response)
{
    // An orderly end is reported as a text of its own, which matches no expected failure, so a
    // body that wrongly looks complete fails the caller's check with a readable message.
    std::array<std::byte, max_body_read> buffer {};
    std::uint64_t total = 0;
    for (;;) {
        auto got = read_body_chunk(response, BodyBuffer(buffer), max_body_read);
        if (!got) return { total, got.error() };
        if (*got == 0) return { total, "the body ended as if complete" };
        total += *got;
    }
}

// Returns the bytes counted up to the end of the body. A failed read is recorded and ends the loop
// too, so the count is then short and the caller's comparison fails as well.
std::uint64_t read_all(Response& response)
{
    std::array<std::byte, max_body_read> buffer {};
    std::uint64_t total = 0;
    for (;;) {
        auto got = read_body_chunk(response, BodyBuffer(buffer), max_body_read);
        // GoogleTest evaluates what follows the check only when the check fails, so error() is not
        // asked of a successful result. The same holds for the other checks written this way.
        EXPECT_TRUE(got) << got.error();
        if (!got || *got == 0) return total;
        total += *got;
    }
}

TEST(HttpClient, ReadsBodiesExactlyWhateverTheReadSizes)
{
    TestServer server;
    Reply endless;
    endless.endless = true;
    server.script({ endless });
    HttpClient client = make_client(10s);
    auto attempt = send_get(client, server.url("/x"));
    ASSERT_TRUE(attempt) << attempt.error();

    // Odd sizes force pieces to be split across reads; the bytes must still come in order.
    const std::size_t asks[] = { 1, 7, 1000, 65'536, 3, 40'000, 65'536, 65'536, 12'345 };
    // Reused for each read: a read fills it from the start, so the comparison indexes it from 0
    // and adds the offset only for the expected letter.
    std::array<std::byte, max_body_read> buffer {};
    std::uint64_t offset = 0;
    for (const std::size_t ask : asks) {
        SCOPED_TRACE(ask);
        auto got = read_body_chunk(attempt->response, BodyBuffer(buffer), ask);
        ASSERT_TRUE(got) << got.error();
        // Zero means the end of the body, which an endless reply never reaches.
        ASSERT_GT(*got, 0u);
        ASSERT_LE(*got, ask);
        for (std::size_t i = 0; i < *got; ++i)
            ASSERT_EQ(static_cast<char>(buffer[i]), static_cast<char>('a' + (offset + i) % 26));
        // Advances by what came, not by what was asked, as a read may return less. The body
        // repeats the alphabet: if the reads of 1 and 7 are filled, the offset is 8 and the next
        // byte must be 'i'.
        offset += *got;
    }
}

TEST(HttpClient, ShortBodiesEndWithAZeroRead)
{
    TestServer server;
    Reply sized;
    sized.body_bytes = 300'000;
    // One body generated by length and one given as text. The loop below lists the expected sizes
    // in the same order, since the server answers from the script in turn.
    server.script({ sized, reply_with(200, {}, "hello") });
    HttpClient client = make_client(10s);
    for (const std::uint64_t expected : { 300'000u, 5u }) {
        SCOPED_TRACE(expected);
        auto attempt = send_get(client, server.url("/x"));
        ASSERT_TRUE(attempt) << attempt.error();
        // Reading to the end also finishes with the first answer before the second request goes
        // out through the same client.
        EXPECT_EQ(read_all(attempt->response), expected);
    }
}

TEST(HttpClient, StatusesOutsideTwoHundredsFailWithTheirText)
{
    struct Case {
        int status;
        std::string_view label;
        std::string_view text; // empty for success
    };
    // 206 has to count as success because downloads may ask for a range. 304 is in the three
    // hundreds but is no redirect to follow, so it fails with its own status text.
    const Case cases[] = {
        { 200, "Download", "" },
        { 204, "Download", "" },
        { 206, "Download", "" },
        { 304, "Download", "Download failed: HTTP 304 Not Modified" },
        { 404, "Latency check", "Latency check failed: HTTP 404 Not Found" },
        { 405, "Upload", "Upload failed: HTTP 405 Method Not Allowed" },
        { 500, "Download", "Download failed: HTTP 500 Internal Server Error" },
    };
    TestServer server;
    HttpClient client = make_client(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // HTTP gives 204 and 304 no body. Bytes sent after such a head would be taken for the
        // start of the next answer on that connection and spoil the following row.
        server.script({ reply_with(c.status, {}, c.status == 204 || c.status == 304 ? "" : "body") });
        auto attempt = send_get(client, server.url("/s"), c.label);
        if (c.text.empty()) {
            ASSERT_TRUE(attempt) << attempt.error();
            EXPECT_EQ(attempt->response.status(), c.status);
        } else {
            ASSERT_FALSE(attempt);
            EXPECT_EQ(attempt.error(), c.text);
        }
    }
}

TEST(HttpClient, RateLimitedAttemptsWaitOneThenTwoSeconds)
{
    TestServer server;
    // No Retry-After header here, so the client falls back on its own schedule: 1 s after the
    // first refusal and 2 s after the second, 3 s in all.
    server.script({ reply_with(429), reply_with(429), reply_with(200, {}, "ok") });
    HttpClient client = make_client(10s);
    auto attempt = send_get(client, server.url("/r"));
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt->response.status(), 200);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Taken from the server's arrival times, so each gap holds the wait and the round trip around
    // it. The lower bounds are therefore strict, while the upper ones need some room.
    const auto first_wait = seen[1].received_at - seen[0].received_at;
    const auto second_wait = seen[2].received_at - seen[1].received_at;
    // The waits are whole seconds: any other schedule waits at least a second longer somewhere,
    // which leaves each attempt's round trip a second of room on a loaded machine.
    EXPECT_GE(first_wait, 1s);
    EXPECT_LT(first_wait, 2s);
    EXPECT_GE(second_wait, 2s);
    EXPECT_LT(second_wait, 3s);
}

TEST(HttpClient, ThirdRateLimitedAnswerGivesTheLimitText)
{
    struct Case {
        int status;
        std::string_view label;
        std::string_view text;
    };
    const Case cases[] = {
        { 503, "Upload",
            "Upload failed: the speed test server is limiting requests (HTTP 503 Service Unavailable). Wait "
            "a "
            "minute and try again." },
        { 429, "Latency check",
            "Latency check failed: the speed test server is limiting requests (HTTP 429 Too Many Requests). "
            "Wait "
            "a minute and try again." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestServer server;
        HttpClient client = make_client(10s);
        // A retry-after of 0 retries at once, so the three attempts take no time.
        const Reply limited = reply_with(c.status, { { "Retry-After", "0" } });
        // The fourth reply would succeed, so a client that tried once too often would be caught
        // both by the missing failure and by the request count of 3.
        server.script({ limited, limited, limited, reply_with(200) });
        // The upload row also sends a body with each attempt, which works only because the form
        // builds a new source every time.
        const auto form
            = c.label == "Upload" ? post_form(server.url("/up"), 1000) : get_form(server.url("/r"));
        auto attempt = send_with_backoff(client, c.label, form, std::nullopt, CancelFlag {});
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error(), c.text);
        EXPECT_EQ(server.requests().size(), 3u);
    }
}

TEST(HttpClient, RetryAfterIsAWholeNumberOfSeconds)
{
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> seconds;
    };
    // Spaces and tabs around the number are dropped and a single plus sign is accepted. The
    // largest 64-bit value still parses, and one more gives no value instead of wrapping to 0.
    // Signs, units, inner spaces, dates and stray bytes also give no value.
    const Case cases[] = {
        { " 7 ", 7 },
        { "+5", 5 },
        { "0", 0 },
        { "\t3\t", 3 },
        { "18446744073709551615", 18'446'744'073'709'551'615u },
        { "18446744073709551616", std::nullopt },
        { "-5", std::nullopt },
        { "5s", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "+", std::nullopt },
        { "++5", std::nullopt },
        { "5 5", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "5\x7f", std::nullopt },
        { "\xc2\xb5", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_retry_after(c.value), c.seconds);
    }
}

TEST(HttpClient, RateLimitWaitMustEndStrictlyBeforeTheDeadline)
{
    struct Case {
        std::uint64_t wait_secs;
        Span left;
        bool fits;
    };
    // A wait that ends exactly at the deadline leaves no time for the attempt after it, so 3 s do
    // not fit into 3000 ms but do with one nanosecond more. By the same rule a wait of 0 needs
    // some time left. The last row has more seconds than a Span can hold; it must be refused and
    // not overflow into a small wait.
    const Case cases[] = {
        { 3, 3000ms, false },
        { 3, 3000ms + 1ns, true },
        { 3, 3200ms, true },
        { 0, Span::zero(), false },
        { 0, 1ns, true },
        { 18'446'744'073'709'551'615u, max_span, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait_secs);
        SCOPED_TRACE(c.left.count());
        EXPECT_EQ(wait_ends_in_time(c.wait_secs, c.left), c.fits);
    }
}

TEST(HttpClient, RateLimitWaitThatWouldPassTheDeadlineEndsThePhase)
{
    struct Case {
        std::chrono::milliseconds left;
        bool waits;
    };
    // The clock runs while the first answer comes back, so each row stays clear of the edge,
    // which the table above pins down.
    const Case cases[] = {
        { 3000ms, false },
        { 6000ms, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        TestServer server;
        HttpClient client = make_client(10s);
        // The second reply is reached only by the row that may wait; the other must give up after
        // the first answer.
        server.script({ reply_with(429, { { "retry-after", "3" } }), reply_with(200) });
        // Taken before sending, and the deadline counts from it. With 3000 ms the first round trip
        // has already used some of the time, so 3 s no longer fit; with 6000 ms about 3 s remain
        // for the two round trips.
        const Instant start = Clock::now();
        auto attempt = send_with_backoff(
            client, "Download", get_form(server.url("/d")), start + c.left, CancelFlag {});
        const auto took = Clock::now() - start;
        if (c.waits) {
            ASSERT_TRUE(attempt) << attempt.error();
            EXPECT_GE(took, 3s);
        } else {
            ASSERT_FALSE(attempt);
            // Running out of time is reported as the end of the phase and not as rate limiting,
            // though a 429 was the last answer.
            EXPECT_EQ(attempt.error(), phase_duration_reached_text);
            // Ended without the wait, which alone would have taken 3 s.
            EXPECT_LT(took, 3s);
        }
    }
}

TEST(HttpClient, StopIsNoticedPromptlyWhileWaiting)
{
    struct Case {
        std::string_view what;
        Reply reply;
    };
    Reply slow_head;
    // Longer than the test could bear to wait, so only a noticed stop ends this row soon.
    slow_head.head_delay = 60s;
    using End = Reply::End;
    // Each row leaves the client waiting at a different point. The 50,000-byte header line must
    // still be waited on, unlike the 200 KB line in a later test, which the client rejects by
    // itself.
    std::vector<Case> cases = {
        { "during a back-off wait", reply_with(503, { { "retry-after", "60" } }) },
        { "while waiting for the head", slow_head },
        // Peers that stop mid-way through something that is not yet an answer.
        { "half a status line", raw_reply("HTTP/1.", End::Stall) },
        { "a head without its end", raw_reply("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", End::Stall) },
        { "a long header line",
            raw_reply("HTTP/1.1 200 OK\r\nx-big: " + std::string(50'000, 'a'), End::Stall) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.script({ c.reply });
        HttpClient client = make_client(10s);
        CancelFlag cancel;
        // Written by the stopper and read by the test's thread. The bare tick count is stored and
        // turned back into an Instant for the comparison.
        std::atomic<Instant::rep> stopped_at { 0 };
        std::thread stopper([&] {
            // Stop once the request is surely in flight (the server has it) plus a little.
            ASSERT_TRUE(server.wait_for_requests(1, 10s));
            // Recorded before the flag is set. The other way round, the attempt could return
            // before the time was noted and the difference would come out wrong.
            stopped_at = Clock::now().time_since_epoch().count();
            cancel.set();
        });
        auto attempt
            = send_with_backoff(client, "Latency check", get_form(server.url("/p")), std::nullopt, cancel);
        // Taken before the join, so that waiting for the stopper does not count as a slow
        // reaction.
        const auto returned = Clock::now();
        // Joined before the first ASSERT, which leaves the test on failure: destroying a thread
        // that is still joinable ends the whole process.
        stopper.join();
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error(), cancelled_text);
        EXPECT_LT(returned - Instant(Instant::duration(stopped_at.load())), prompt);
    }
}

TEST(HttpClient, StopIsNoticedPromptlyDuringASlowBody)
{
    TestServer server;
    Reply slow;
    slow.body_bytes = 10'000'000;
    // The first 1000 bytes come at once and the rest only after the delay, so the first read
    // returns and the second has nothing to give.
    slow.chunk_bytes = 1000;
    // The next chunk, which a read deaf to the flag would wait for, is far beyond `prompt`.
    slow.chunk_delay = 30s;
    server.script({ slow });
    HttpClient client = make_client(10s);
    CancelFlag cancel;
    auto attempt = send_with_backoff(client, "Download", get_form(server.url("/s")), std::nullopt, cancel);
    ASSERT_TRUE(attempt) << attempt.error();
    std::array<std::byte, max_body_read> buffer {};
    auto first = read_body_chunk(attempt->response, BodyBuffer(buffer), max_body_read);
    ASSERT_TRUE(first) << first.error();

    // The flag may be set before the second read begins or while it waits; both must end it with
    // the same text.
    std::thread stopper([&] { cancel.set(); });
    const Instant start = Clock::now();
    auto second = read_body_chunk(attempt->response, BodyBuffer(buffer), max_body_read);
    stopper.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), cancelled_text);
    EXPECT_LT(Clock::now() - start, prompt);
}

TEST(HttpClient, FailuresBeforeAndAfterAnAttemptGetTheirTexts)
{
    TestServer server;
    Reply slow_head;
    slow_head.head_delay = 30s;
    // Stands for an address where nobody listens, so connecting fails at once with a refusal
    // instead of a timeout.
    const test::RefusingPort refusing;
    const std::string refused_url = refusing.url("/gone");
    struct Case {
        std::string_view what;
        std::string url;
        std::optional<Span> deadline_in; // from now
        bool cancelled;
        std::string text;
    };
    // Where two reasons meet, the deadline wins: a refused connection after it is still reported
    // as the phase's end. The row with 0.4 ms checks that a rest below a millisecond is still a
    // limit and not taken for none. A URL that cannot be parsed is left out of the text, while the
    // ftp one can be parsed and is named.
    const Case cases[] = {
        { "flag set before", server.url("/"), std::nullopt, true, std::string(cancelled_text) },
        { "deadline passed before", server.url("/"), -1ms, false, std::string(phase_duration_reached_text) },
        { "connection refused", refused_url, std::nullopt, false,
            "Download failed: error sending request for url (" + refused_url
                + ")\nCause: the server refused the connection" },
        { "refused after the deadline", refused_url, 0ms, false, std::string(phase_duration_reached_text) },
        { "timed out at the deadline", server.url("/slow"), 300ms, false,
            std::string(phase_duration_reached_text) },
        { "only 0.4 ms left", server.url("/slow"), 400us, false, std::string(phase_duration_reached_text) },
        { "unparsable URL", "http://[::1", std::nullopt, false, "Download failed: builder error" },
        { "not a URL", "no scheme here", std::nullopt, false, "Download failed: builder error" },
        { "ftp URL", "ftp://127.0.0.1/file", std::nullopt, false,
            "Download failed: builder error for url (ftp://127.0.0.1/file)" },
    };
    HttpClient client = make_client(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each row. Only "/slow" keeps its head back, and for 30 s, so a row using
        // it can end in time only through its deadline.
        server.set_handler([slow_head](const test::RecordedRequest& request) {
            return request.target == "/slow" ? slow_head : Reply {};
        });
        CancelFlag cancel;
        if (c.cancelled) cancel.set();
        std::optional<Instant> deadline;
        // Made absolute as late as possible, just before sending, so that earlier rows do not eat
        // into a short allowance.
        if (c.deadline_in) deadline = Clock::now() + *c.deadline_in;
        const auto form = [&c] {
            Request request = get_form(c.url)();
            request.timed = true;
            return request;
        };
        const Instant start = Clock::now();
        auto attempt = send_with_backoff(client, "Download", form, deadline, cancel);
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error(), c.text);
        // The extra second leaves room for the 300 ms row; a client that waited for the slow head
        // would take 30 s.
        EXPECT_LT(Clock::now() - start, prompt + 1s);
    }
}

TEST(HttpClient, APeerThatDoesNotSpeakHttpGetsTheTrueText)
{
    using End = Reply::End;
    const std::string ftp_url = "ftp://127.0.0.1/x";
    struct Case {
        std::string_view what;
        Reply reply;
        std::string_view detail; // followed by " for url (...)"
        std::string_view url_in_text = {}; // the request's own URL when empty
        // The head arrives whole, so the attempt succeeds and the body read fails instead.
        bool head_arrives = false;
    };
    // The peer stalls where it could, so that only the client's own judgement ends the request: a
    // hang would run into the deadline and end with "Phase duration reached".
    const Case cases[] = {
        { "garbage status line", raw_reply("SSH-2.0-OpenSSH_9.2p1\r\n", End::Stall),
            "error sending request" },
        { "HTTP/0.9 body, no status line", raw_reply("hello, a body without a head\n", End::Close),
            "error sending request" },
        { "HTTP/2 status line", raw_reply("HTTP/2 200\r\ncontent-length: 0\r\n\r\n", End::Stall),
            "error sending request" },
        { "close before the head", raw_reply("", End::Close), "error sending request" },
        { "head that breaks off", raw_reply("HTTP/1.1 200 OK\r\ncontent-le", End::Close),
            "error sending request" },
        { "reset before the head", raw_reply("", End::Reset), "error sending request" },
        { "200 KB header line",
            raw_reply("HTTP/1.1 200 OK\r\nx-big: " + std::string(200'000, 'a') + "\r\n\r\n", End::Stall),
            "error sending request" },
        { "302 to ftp://",
            raw_reply(
                "HTTP/1.1 302 Found\r\nlocation: " + ftp_url + "\r\ncontent-length: 0\r\n\r\n", End::Stall),
            "builder error", ftp_url },
        { "reset after the head", raw_reply("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\nabc", End::Reset),
            "request or response body error", {}, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and client for each row, since a stalled or broken connection must not be
        // picked up by the next one.
        TestServer server;
        server.script({ c.reply });
        HttpClient client = make_client(10s);
        const std::string url = server.url("/p");
        const auto form = [&url] {
            Request request = get_form(url)();
            request.timed = true;
            return request;
        };
        // Far enough away that no correct row reaches it, and the limit that turns a hang into a
        // wrong text instead of a stuck test.
        auto attempt = send_with_backoff(client, "Download", form, Clock::now() + 20s, CancelFlag {});
        if (c.head_arrives) {
            ASSERT_TRUE(attempt) << attempt.error();
            std::array<std::byte, max_body_read> buffer {};
            // Needs some value to start from; the loop overwrites it before it is looked at. The
            // loop ends on a failure or on 0, and 0 here would mean that the 3 bytes of a promised
            // 1000 passed for a whole body.
            Result<std::size_t> got = std::size_t { 0 };
            do
                got = read_body_chunk(attempt->response, BodyBuffer(buffer), max_body_read);
            while (got && *got > 0);
            ASSERT_FALSE(got) << "the body must not look complete";
            EXPECT_EQ(got.error(), c.detail);
        } else {
            ASSERT_FALSE(attempt);
            // The redirect row names the ftp address it was sent to, because that is where
            // building the next request failed.
            const std::string_view named = c.url_in_text.empty() ? std::string_view(url) : c.url_in_text;
            EXPECT_EQ(attempt.error(),
                "Download failed: " + std::string(c.detail) + " for url (" + std::string(named) + ")");
        }
    }
}

TEST(HttpClient, RedirectsEndWellWithinTenHopsAndFailPastThem)
{
    TestServer origin;
    TestServer other;
    // A redirect answer with a small page, as nginx's `return 302` sends: the hop is judged on its
    // head while its body is still unread.
    const auto with_page = [](Reply reply) {
        reply.body = "<html><head><title>302 Found</title></head><body>moved</body></html>\n";
        return reply;
    };
    const std::string origin_base = origin.url("");
    const std::string other_base = "http://localhost:" + std::to_string(other.port());
    // "/hops/<n>[/<how>]" answers with a redirect to "/hops/<n - 1>" until n is 0; `how` picks the
    // shape of the redirect answer and of its location.
    const auto handler = [&](const std::string& base, const std::string& far_base) {
        // The two bases are copied because the returned handler outlives this call, whose
        // parameters are references. What is captured by reference, with_page, lives as long as
        // the test.
        return [&, base, far_base](const test::RecordedRequest& request) {
            const std::string target = request.target.substr(0, request.target.find('?'));
            if (target == "/post301") return reply_with(301, { { "location", "/landed" } });
            if (target == "/post302") return reply_with(302, { { "location", base + "/landed" } });
            if (target == "/post303") return reply_with(303, { { "location", "/landed" } });
            if (target == "/post307") return reply_with(307, { { "location", "/landed" } });
            if (target == "/post308") return reply_with(308, { { "location", "/landed" } });
            if (target == "/to-ftp") return reply_with(302, { { "location", "ftp://127.0.0.1/x" } });
            if (!target.starts_with("/hops/")) return reply_with(200, {}, "landed");
            // Position 6 is just past "/hops/". For "/hops/11/cross" the next slash is at 8, so
            // the count is 11 and the shape "/cross". Without a shape nothing is found and the
            // substring runs to the end of the target.
            const auto slash = target.find('/', 6);
            const int left = std::stoi(target.substr(6, slash - 6));
            const std::string how = slash == std::string::npos ? "" : target.substr(slash);
            if (left == 0) return reply_with(200, {}, "landed");
            // The shape travels along in the path, so each hop of a chain answers in the same way
            // as the first.
            const std::string next = "/hops/" + std::to_string(left - 1) + how;
            if (how == "/body") return with_page(reply_with(302, { { "location", next } }));
            if (how == "/absolute") return reply_with(302, { { "location", base + next } });
            if (how == "/absolute-close") {
                Reply reply = reply_with(302, { { "location", base + next } });
                reply.close = true;
                return reply;
            }
            if (how == "/absolute-body") return with_page(reply_with(301, { { "location", base + next } }));
            // Points at the other server, whose handler has the bases swapped, so the chain goes
            // to and fro. In "/hops/11/cross" the odd requests reach the origin, which is why the
            // eleventh, for "/hops/1", fails with the origin's URL.
            if (how == "/cross") return reply_with(307, { { "location", far_base + next } });
            return reply_with(302, { { "location", next } });
        };
    };
    origin.set_handler(handler(origin_base, other_base));
    other.set_handler(handler(other_base, origin_base));

    struct Case {
        std::string path; // on the origin
        bool post = false;
        std::string failure; // empty when the request lands
        std::size_t requests = 0; // seen by both servers together
    };
    const auto loop_text = [](const std::string& url) {
        // The URL differs from the one asked for: starting at 11, ten redirects lead to "/hops/1",
        // and its redirect would be one too many.
        return "Download failed: error following redirect for url (" + url + ")";
    };
    const auto post_text = [](int code) { return "Upload failed: HTTP " + status_text(code); };
    // Ten redirects in a row are followed; the eleventh is not, and the failure names the URL that
    // answered with it.
    const Case cases[] = {
        { "/hops/1", false, "", 2 },
        { "/hops/10", false, "", 11 },
        { "/hops/11", false, loop_text(origin.url("/hops/1")), 11 },
        { "/hops/10/body", false, "", 11 },
        { "/hops/11/body", false, loop_text(origin.url("/hops/1/body")), 11 },
        { "/hops/10/absolute", false, "", 11 },
        { "/hops/11/absolute", false, loop_text(origin.url("/hops/1/absolute")), 11 },
        { "/hops/11/absolute-close", false, loop_text(origin.url("/hops/1/absolute-close")), 11 },
        { "/hops/11/absolute-body", false, loop_text(origin.url("/hops/1/absolute-body")), 11 },
        { "/hops/10/cross", false, "", 11 },
        { "/hops/11/cross", false, loop_text(origin.url("/hops/1/cross")), 11 },
        { "/to-ftp", false, "Download failed: builder error for url (ftp://127.0.0.1/x)", 1 },
        // A redirect answer to an upload is its answer: the body cannot be sent again, and sending
        // none would count bytes that never went anywhere.
        { "/post301", true, post_text(301), 1 },
        { "/post302", true, post_text(302), 1 },
        { "/post303", true, post_text(303), 1 },
        { "/post307", true, post_text(307), 1 },
        { "/post308", true, post_text(308), 1 },
    };
    HttpClient client = make_client(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.post ? " POST" : " GET"));
        // The servers keep their request lists across rows, so only the growth since here belongs
        // to this row. "/hops/10" makes 11 requests: the first one and ten followed.
        const auto before = origin.requests().size() + other.requests().size();
        const std::string label = c.post ? "Upload" : "Download";
        const auto form = c.post ? post_form(origin.url(c.path), 100'000) : get_form(origin.url(c.path));
        auto attempt = send_with_backoff(client, label, form, Clock::now() + 20s, CancelFlag {});
        if (attempt) {
            EXPECT_EQ(c.failure, "") << "landed with " << attempt->response.status();
            EXPECT_EQ(attempt->response.status(), 200);
            // "landed" has six bytes. More would mean that the page of a redirect answer had
            // leaked into the final body.
            EXPECT_EQ(read_all(attempt->response), 6u);
        } else {
            EXPECT_EQ(attempt.error(), c.failure);
        }
        EXPECT_EQ(origin.requests().size() + other.requests().size() - before, c.requests);
    }
}

// Checks what the followed request carries: the host of the server it really goes to, and nothing
// left over from a body.
TEST(HttpClient, EachRedirectHopNamesItsOwnHostAndFraming)
{
    TestServer origin;
    TestServer other;
    const std::string other_port = std::to_string(other.port());
    origin.set_handler([&other_port](const test::RecordedRequest& request) {
        const std::string target = request.target.substr(0, request.target.find('?'));
        if (target == "/same") return reply_with(302, { { "location", "/landed" } });
        // Keeps the host name and changes only the port, so a Host header that forgot the port or
        // kept the old one shows up. "/name" changes both.
        if (target == "/port")
            return reply_with(302, { { "location", "http://127.0.0.1:" + other_port + "/landed" } });
        if (target == "/name")
            return reply_with(303, { { "location", "http://localhost:" + other_port + "/landed" } });
        if (target == "/keep") return reply_with(307, { { "location", "/landed" } });
        return reply_with(200);
    });
    other.set_handler([](const test::RecordedRequest&) { return reply_with(200); });
    struct Case {
        std::string path;
        bool post;
        std::string landed_host; // empty when nothing was followed
        std::string_view failure; // empty when the answer is a success
    };
    const std::string origin_host = "127.0.0.1:" + std::to_string(origin.port());
    const Case cases[] = {
        { "/same", false, origin_host, "" },
        { "/port", false, "127.0.0.1:" + other_port, "" },
        { "/name", false, "localhost:" + other_port, "" },
        // A streamed body cannot be sent again, so a redirect answer to a POST is its answer.
        { "/same", true, "", "Upload failed: HTTP 302 Found" },
        { "/port", true, "", "Upload failed: HTTP 302 Found" },
        { "/keep", true, "", "Upload failed: HTTP 307 Temporary Redirect" },
    };
    HttpClient client = make_client(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.post ? " POST" : " GET"));
        const auto before_origin = origin.requests().size();
        const auto before_other = other.requests().size();
        const auto form = c.post ? post_form(origin.url(c.path), 1000) : get_form(origin.url(c.path));
        auto attempt = send_with_backoff(client, "Upload", form, Clock::now() + 10s, CancelFlag {});
        if (c.failure.empty()) {
            ASSERT_TRUE(attempt) << attempt.error();
            // Read to the end so that the connection can be used by the rows that follow.
            read_whole_body(std::move(attempt->response));
        } else {
            ASSERT_FALSE(attempt);
            EXPECT_EQ(attempt.error(), c.failure);
        }

        // Joins this row's requests in the order they were made. The other server's new ones go to
        // the end, then the origin's old ones leave the front. With 2 old and 3 present on the
        // origin and 1 new elsewhere, the list grows to 4 and shrinks to 2: the redirect, then the
        // landing.
        auto seen = origin.requests();
        const auto more = other.requests();
        seen.insert(seen.end(), more.begin() + static_cast<std::ptrdiff_t>(before_other), more.end());
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before_origin));
        // A POST stops at the redirect answer and is seen once; a followed GET is seen twice. The
        // index 1 below depends on this check.
        ASSERT_EQ(seen.size(), c.landed_host.empty() ? 1u : 2u);
        EXPECT_EQ(seen[0].method, c.post ? "POST" : "GET");
        EXPECT_EQ(seen[0].header("host"), origin_host);
        if (c.landed_host.empty()) continue;
        EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /landed");
        EXPECT_EQ(seen[1].header("host"), c.landed_host);
        EXPECT_FALSE(seen[1].header("content-length"));
        EXPECT_FALSE(seen[1].header("content-type"));
        EXPECT_EQ(seen[1].body_bytes, 0u);
    }
}

TEST(HttpClient, SelfSignedCertificateIsRefused)
{
    const test::SelfSignedTlsServer server;
    // Without a running TLS server there is nothing to judge the client by, so the reason is
    // handed to the macro.
    if (!server.available()) BRISKLANE_SKIP_UNLESS_CI(server.problem());
    HttpClient client = make_client(10s);
    auto attempt = send_get(client, server.url(), "Latency check");
    ASSERT_FALSE(attempt);
    // The description first, then why, on a line of its own.
    EXPECT_EQ(attempt.error(),
        "Latency check failed: error sending request for url (" + server.url()
            + ")\nCause: the server's certificate is not trusted");
}

TEST(HttpClient, SendsOnlyTheExpectedHeadersOverOneConnection)
{
    TestServer server;
    HttpClient client = make_client(10s);
    // Above one mebibyte, where a client might otherwise ask for "100-continue".
    constexpr std::uint64_t upload_bytes = 2'500'000;
    {
        // Each response lives in a block of its own and gives up its body before the next request
        // is sent. That order is what allows all three to share one connection, which is checked
        // at the end.
        auto probe = send_with_backoff(client, "Latency check",
            get_form(server.url("/__down?bytes=0&cb=1"), { { "range", "bytes=0-0" } }), std::nullopt,
            CancelFlag {});
        ASSERT_TRUE(probe) << probe.error();
        drain_body(std::move(probe->response));
    }
    {
        auto download = send_with_backoff(client, "Download",
            get_form(server.url("/file"), { { "range", "bytes=0-99999" } }), std::nullopt, CancelFlag {});
        ASSERT_TRUE(download) << download.error();
        read_whole_body(std::move(download->response));
    }
    {
        // The largest request goes last, on a connection that two GETs have already used.
        auto upload = send_with_backoff(client, "Upload", post_form(server.url("/__up"), upload_bytes),
            Clock::now() + 30s, CancelFlag {});
        ASSERT_TRUE(upload) << upload.error();
        read_whole_body(std::move(upload->response));
    }

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /__down?bytes=0&cb=1");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /file");
    EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /__up");
    EXPECT_EQ(seen[0].header("range"), "bytes=0-0");
    EXPECT_EQ(seen[1].header("range"), "bytes=0-99999");
    EXPECT_EQ(seen[2].header("content-type"), "application/octet-stream");
    EXPECT_EQ(seen[2].header("content-length"), std::to_string(upload_bytes));
    // Counts what the server received, where the check above compares only what was announced.
    EXPECT_EQ(seen[2].body_bytes, upload_bytes);
    for (const auto& request : seen) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.connection, 1);
        // Names exactly as they went on the wire: all in lower case, the framing ones included.
        for (const auto& [name, value] : request.headers) {
            // A closed list: any other header fails the test, so one newly sent by the client has
            // to be added here on purpose.
            const bool known = name == "host" || name == "content-length" || name == "user-agent"
                || name == "accept" || name == "range" || name == "content-type";
            EXPECT_TRUE(known) << name << ": " << value;
        }
        EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(request.header("user-agent"), "Brisklane");
        EXPECT_EQ(request.header("accept"), "*/*");
        // Waiting for a "100-continue" would put a round trip into the measured upload, and
        // compression or chunked framing would make the bytes on the wire differ from those
        // counted.
        EXPECT_FALSE(request.header("expect"));
        EXPECT_FALSE(request.header("accept-encoding"));
        EXPECT_FALSE(request.header("transfer-encoding"));
    }
    EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(HttpClient, ReleasingAResponseMidBodyDropsOnlyThatConnection)
{
    TestServer server;
    Reply endless;
    endless.endless = true;
    server.script({ endless });
    HttpClient client = make_client(10s);
    {
        auto attempt = send_get(client, server.url("/e"));
        ASSERT_TRUE(attempt) << attempt.error();
        std::array<std::byte, max_body_read> buffer {};
        // Takes only a part, so the response is released at the end of the block while its body is
        // still running.
        auto got = read_body_chunk(attempt->response, BodyBuffer(buffer), 100'000);
        ASSERT_TRUE(got) << got.error();
    }
    // The connection cannot serve again, since the rest of the old body would come before the next
    // answer. It has to be closed, and the next request opens a second one.
    EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
    // The script is used up by now, and the server still answers with a success.
    auto next = send_get(client, server.url("/n"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(server.connections_accepted(), 2);
}

TEST(HttpClient, DrainingStopsAfterSixtyFourKibibytes)
{
    TestServer server;
    Reply endless;
    endless.endless = true;
    server.script({ endless });
    HttpClient client = make_client(10s);
    auto attempt = send_get(client, server.url("/e"), "Latency check");
    ASSERT_TRUE(attempt) << attempt.error();
    drain_body(std::move(attempt->response)); // returns: it does not read the endless body
    // The close shows that the rest of the body was given up and the connection not kept for
    // another request.
    EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

TEST(HttpClient, TimedBodyCutByItsTimeoutFailsOnlyOnceTheDeadlineHasPassed)
{
    TestServer server;
    Reply slow;
    slow.body_bytes = 10'000'000;
    slow.chunk_bytes = 1000;
    // In 2 s about 40 chunks of 1000 bytes can arrive, roughly 40,000 bytes, so the cut surely
    // falls inside the body.
    slow.chunk_delay = 50ms;
    server.script({ slow });
    HttpClient client = make_client(10s);
    // Time for the head and the first chunks on a loaded machine; the whole body would take 500 s.
    const Instant deadline = Clock::now() + 2s;
    const auto form = [&server] {
        Request request = get_form(server.url("/slow"))();
        request.timed = true;
        return request;
    };
    auto attempt = send_with_backoff(client, "Download", form, deadline, CancelFlag {});
    ASSERT_TRUE(attempt) << attempt.error();
    // The download phase relies on this order: the failure comes back only after the deadline.
    const auto [total, failure] = read_until_failure(attempt->response);
    // A cut by the clock reads like any other broken body. The caller can tell the two apart only
    // by looking at the clock, hence the check that follows.
    EXPECT_EQ(failure, "request or response body error");
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, 10'000'000u);
}

TEST(HttpClient, BodyThatBreaksOffIsABodyError)
{
    TestServer server;
    Reply broken;
    broken.body_bytes = 1'000'000;
    // The connection breaks after a fifth of the announced length, with no deadline set that could
    // be the cause instead.
    broken.break_after = 200'000;
    server.script({ broken });
    HttpClient client = make_client(10s);
    auto attempt = send_get(client, server.url("/b"));
    ASSERT_TRUE(attempt) << attempt.error();
    const auto [total, failure] = read_until_failure(attempt->response);
    EXPECT_EQ(failure, "request or response body error");
    // The bytes that came before the break are all handed over first; the failure must not swallow
    // them.
    EXPECT_EQ(total, 200'000u);
}

TEST(HttpClient, FailingUploadSourceEndsTheAttemptByFlagOrClock)
{
    TestServer server;
    HttpClient client = make_client(10s);
    CancelFlag cancel;
    const auto form = [&] {
        Request request = post_form(server.url("/__up"), 10'000'000)();
        // Replaces the source made by post_form. The size stays the same, so the announced length
        // is still right, but this one fails after 1,000,000 bytes and sets the flag.
        request.body = std::make_unique<CountingSource>(10'000'000, 1'000'000, cancel);
        return request;
    };
    auto attempt = send_with_backoff(client, "Upload", form, Clock::now() + 30s, cancel);
    ASSERT_FALSE(attempt);
    // The source's own "source stopped" must not show: the set flag says why it failed. The
    // deadline is 30 s away and plays no part.
    EXPECT_EQ(attempt.error(), cancelled_text);
}

// An upload usually goes out on the connection an earlier request opened, whose socket the
// transfer never saw opened. When the deadline cuts it, the client must still find that connection
// among the open ones and tell the body what the peer had acknowledged.
TEST(HttpClient, AnUploadCutOnAReusedConnectionLearnsWhatThePeerAcknowledged)
{
    // Lives in the test and not in the source, because the source belongs to the request and is
    // gone when the results are checked.
    struct Cut {
        std::uint64_t handed = 0;
        std::optional<std::uint64_t> acknowledged;
    };
    class RecordingSource final : public BodySource {
    public:
        RecordingSource(Cut& cut, Instant deadline)
            : m_cut(cut)
            , m_deadline(deadline)
        {
        }
        Result<std::size_t> pull(std::span<std::byte> buffer) override
        {
            // The source watches the same deadline as the attempt, so the upload ends with the
            // phase's text whichever of them notices first.
            if (Clock::now() >= m_deadline) return fail(std::string(phase_duration_reached_text));
            std::fill(buffer.begin(), buffer.end(), std::byte { 0x5a });
            // Counts what the client has taken, which runs ahead of what has reached the peer.
            m_cut.handed += buffer.size();
            return buffer.size();
        }
        // The client calls this when it abandons the upload; if it cannot find the connection, the
        // value stays empty and the test says so.
        void cut_short(std::uint64_t acknowledged_bytes) override { m_cut.acknowledged = acknowledged_bytes; }

    private:
        Cut& m_cut;
        Instant m_deadline;
    };

    // Takes the upload in slowly, so that bytes handed over are still on their way when the
    // deadline comes.
    TestServer server(test::SlowReceiver {});
    HttpClient client = make_client(10s);
    // Opens the connection that the upload is to reuse. Its body is read to the end, or the
    // connection would not be free.
    auto opened = send_get(client, server.url("/"), "Latency check");
    ASSERT_TRUE(opened) << opened.error();
    read_whole_body(std::move(opened->response));

    Cut cut;
    const Instant deadline = Clock::now() + 1s;
    const auto form = [&] {
        // Far more than a slow receiver takes in one second, so the upload is sure to be cut.
        Request request = post_form(server.url("/__up"), 100'000'000)();
        request.body = std::make_unique<RecordingSource>(cut, deadline);
        return request;
    };
    auto attempt = send_with_backoff(client, "Upload", form, deadline, CancelFlag {});
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), phase_duration_reached_text);
    ASSERT_TRUE(cut.acknowledged) << "the cut upload never learnt what its peer had acknowledged";
    EXPECT_GT(*cut.acknowledged, 0u);
    // Strictly less, because part of what was handed over still sits in buffers. Equal numbers
    // would mean that the source's count was passed off as the peer's.
    EXPECT_LT(*cut.acknowledged, cut.handed);

    // The second request must be in the list before index 1 is read, and a slow receiver may take
    // long to get there.
    ASSERT_TRUE(server.wait_for_requests(2, 60s));
    const auto requests = server.requests();
    // Confirms the premise: on a new connection the figures above would not show that a reused one
    // was found.
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "the upload did not reuse the connection";
}

TEST(HttpClient, ServerTimingComesFromTheResponseHead)
{
    TestServer server;
    server.script(
        { reply_with(200, { { "Server-Timing", "cfRequestDuration;dur=12.5" } }), reply_with(200) });
    HttpClient client = make_client(10s);
    // In the order of the script: a dur of 12.5 ms is 12,500,000 ns, and an answer without the
    // header gives no value rather than zero.
    for (const auto expected : { std::optional<Span>(12'500'000ns), std::optional<Span>() }) {
        auto attempt = send_get(client, server.url("/"), "Latency check");
        ASSERT_TRUE(attempt) << attempt.error();
        EXPECT_EQ(server_processing_time(attempt->response), expected);
        EXPECT_GT(attempt->time_to_head, Span::zero());
    }
}

TEST(HttpClient, StatusTextsUseTheRegisteredReasonPhrases)
{
    struct Case {
        int code;
        std::string_view text;
    };
    // 413 uses its present name, not the older "Payload Too Large". 418 and 599 have no reason
    // phrase and get the placeholder, so a text never lacks its second half.
    const Case cases[] = {
        { 200, "200 OK" },
        { 304, "304 Not Modified" },
        { 404, "404 Not Found" },
        { 413, "413 Content Too Large" },
        { 429, "429 Too Many Requests" },
        { 451, "451 Unavailable For Legal Reasons" },
        { 503, "503 Service Unavailable" },
        { 418, "418 <unknown status code>" },
        { 599, "599 <unknown status code>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(status_text(c.code), c.text);
    }
}

TEST(HttpClient, WaitWithCancelEndsAtOnceWhenStopped)
{
    HttpClient client = make_client(10s);
    CancelFlag cancel;
    cancel.set();
    const Instant start = Clock::now();
    // An hour's wait with the flag already set: a wait that looked at the flag only at its end
    // would hang the test.
    EXPECT_EQ(wait_with_cancel(client, 3600, cancel).error(), cancelled_text);
    EXPECT_LT(Clock::now() - start, prompt);
    // A wait of zero seconds is a success and not a stop, which is what lets a Retry-After of 0
    // retry at once.
    EXPECT_TRUE(wait_with_cancel(client, 0, CancelFlag {}));
}

} // namespace
} // namespace brisklane::engine
