/*
 * Checks how a discovery document becomes three URLs or one exact failure text. The first tests
 * hand JSON text straight to the parser: small fragments are joined into documents that are valid,
 * flawed in one chosen way, or hostile to a terminal. The later tests go through a fetch, first
 * from the server program and then from a scripted server that fails by path, so transfer errors,
 * the size limit and cancelling are covered as well. Failures are compared word for word, so a
 * change of wording in the parser must be made here too.
 */
#include "engine/rpm/discovery_document.hpp"
#include "support/program_run.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisklane::engine {
namespace {

// A document with the three URLs in its "urls" object, each given as `"name":"url"` text.
std::string document(const std::string& version, const std::string& urls)
{
    // The version is inserted as raw JSON, so "2" gives a number while "\"1\"" gives a text. The
    // URLs go in unchecked as well, which lets a case repeat, drop or reorder them.
    return R"({"version":)" + version + R"(,"urls":{)" + urls + "}}";
}

// Each fragment is one whole member without a comma, so a case joins just those it wants. They
// share one host because the parser refuses a document that names two.
const std::string large = R"("large_download_url":"https://speed.example/__down?bytes=8000000000")";
const std::string small = R"("small_download_url":"https://speed.example/__down?bytes=1")";
const std::string upload = R"("upload_url":"https://speed.example/__up")";
const std::string all_three = large + "," + small + "," + upload;

TEST(DiscoveryDocument, AValidDocumentGivesItsThreeUrls)
{
    struct Case {
        const char* name;
        std::string text;
        // These defaults hold for the cases built from the shared fragments; only the case with
        // other ports replaces them.
        std::string large_download_url = "https://speed.example/__down?bytes=8000000000";
        std::string upload_url = "https://speed.example/__up";
    };
    // The second case also shows what is passed over: an unknown member among the URLs, and a
    // "version" nested in another field, which does not count as a repeat of the outer one. In the
    // third, the hosts compare as equal, yet the URL comes back with its capitals as written.
    const Case cases[] = {
        { "as served", document("1", all_three) },
        { "another order, other fields, spaces",
            R"( { "urls" : { )" + upload + ", " + small + R"(, "test_endpoint": "x", )" + large
                + R"( }, "version" : 1, "later": [1, {"version": 2}] } )" },
        { "ports may differ and the host's case does not matter",
            document("1",
                R"("large_download_url":"https://SPEED.example:8443/__down",)" + small
                    + R"(,"upload_url":"https://speed.example:444/__up")"),
            "https://SPEED.example:8443/__down", "https://speed.example:444/__up" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto urls = parse_discovery_document(c.text);
        ASSERT_TRUE(urls) << urls.error();
        EXPECT_EQ(urls->large_download_url, c.large_download_url);
        EXPECT_EQ(urls->small_download_url, "https://speed.example/__down?bytes=1");
        EXPECT_EQ(urls->upload_url, c.upload_url);
    }
}

TEST(DiscoveryDocument, EachFlawIsNamed)
{
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    // A version of 2, a version given as text and a missing one share one failure, since just the
    // number 1 is accepted. A repeated name is refused whether its values agree or not. The repeat
    // that points to elsewhere.example would also break the rule of one host, but the repeat is
    // what gets reported. The URL that starts with control characters fails for its missing
    // scheme, and the message quotes none of it.
    const Case cases[] = {
        { "not JSON", "{\"version\":1,", "The discovery document is not valid JSON." },
        { "empty", "", "The discovery document is not valid JSON." },
        { "not an object", "[1]", "The discovery document is not a JSON object." },
        { "wrong version", document("2", all_three), "The discovery document is not of version 1." },
        { "version as text", document("\"1\"", all_three), "The discovery document is not of version 1." },
        { "no version", "{\"urls\":{" + all_three + "}}", "The discovery document is not of version 1." },
        { "no urls", R"({"version":1})", "The discovery document has no \"urls\" object." },
        { "duplicate URL", document("1", all_three + "," + upload),
            "The discovery document names \"upload_url\" more than once." },
        { "duplicate URL with another value",
            document("1", all_three + R"(,"large_download_url":"https://elsewhere.example/big")"),
            "The discovery document names \"large_download_url\" more than once." },
        { "duplicate version", R"({"version":1,"version":1,"urls":{)" + all_three + "}}",
            "The discovery document names \"version\" more than once." },
        { "missing URL", document("1", large + "," + upload),
            "The discovery document has no small_download_url." },
        { "URL not a text", document("1", large + "," + small + R"(,"upload_url":7)"),
            "The discovery document gives upload_url as something not a URL." },
        { "not http", document("1", large + "," + small + R"(,"upload_url":"ftp://speed.example/__up")"),
            "The discovery document gives upload_url as no usable URL: ftp:// is not http:// or https://." },
        { "control characters", document("1", large + "," + small + R"(,"upload_url":"\u001b[2Jhttp://x")"),
            "The discovery document gives upload_url as no usable URL: missing http:// or https://." },
        { "two hosts", document("1", large + "," + small + R"(,"upload_url":"https://up.example/__up")"),
            "The discovery document names more than one host: speed.example and up.example." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto urls = parse_discovery_document(c.text);
        // Fatal, because a result that holds URLs has no error to read below.
        ASSERT_FALSE(urls);
        EXPECT_EQ(urls.error(), c.failure);
    }
}

// A key or a host comes from the network, and the failure text that quotes it may reach a terminal:
// nothing in it may drive the terminal, and no length of it may bury the rest of the text.
TEST(DiscoveryDocument, QuotedNetworkTextCannotDriveATerminal)
{
    // Each is 300 characters long, over the 256 that a failure text quotes before it cuts.
    const std::string long_key(300, 'k');
    const std::string long_host(300, 'h');
    const std::string long_scheme(300, 's');
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    const Case cases[] = {
        { "a repeated key that clears the screen and breaks the line",
            R"({"version":1,"\u001b[2J\nx":1,"\u001b[2J\nx":2,"urls":{)" + all_three + "}}",
            R"(The discovery document names "\x1b[2J\x0ax" more than once.)" },
        { "an overlong repeated key", R"({"version":1,")" + long_key + R"(":1,")" + long_key + R"(":2})",
            "The discovery document names \"" + std::string(256, 'k') + "...\" more than once." },
        // libcurl takes a host with a C1 control, the one-byte form of ESC [, in UTF-8.
        { "a host with a control sequence",
            document("1", large + "," + small + R"(,"upload_url":"https://\u009b2J.example/__up")"),
            R"(The discovery document names more than one host: speed.example and \xc2\x9b2j.example.)" },
        { "an overlong host",
            document("1", large + "," + small + R"(,"upload_url":"https://)" + long_host + R"(/__up")"),
            "The discovery document names more than one host: speed.example and " + std::string(256, 'h')
                + "...." },
        { "a host with an escape sequence is no host",
            document("1", large + "," + small + R"(,"upload_url":"https://a\u001b[2Jb/__up")"),
            "The discovery document gives upload_url as no usable URL: the host name is not valid." },
        { "a host with a line break is no host",
            document("1", large + "," + small + R"(,"upload_url":"https://a\nb/__up")"),
            "The discovery document gives upload_url as no usable URL: the host name is not valid." },
        { "an overlong scheme",
            document("1", large + "," + small + R"(,"upload_url":")" + long_scheme + R"(://x/__up")"),
            "The discovery document gives upload_url as no usable URL: " + std::string(256, 's') + "...." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto urls = parse_discovery_document(c.text);
        ASSERT_FALSE(urls);
        EXPECT_EQ(urls.error(), c.failure);
    }
}

TEST(DiscoveryDocument, FetchedFromTheRealServer)
{
    test::ServerProcess server({ "--max-bytes", "20000000" });
    ASSERT_TRUE(server.started());
    auto client = test::make_client();
    const auto urls = fetch_discovery_document(client, server.url("/.well-known/nq"), CancelFlag {});
    ASSERT_TRUE(urls) << urls.error();
    // The byte count in the large URL is the --max-bytes value the server was started with, so the
    // two numbers must change together.
    EXPECT_EQ(urls->large_download_url, server.url("/__down?bytes=20000000"));
    EXPECT_EQ(urls->small_download_url, server.url("/__down?bytes=1"));
    EXPECT_EQ(urls->upload_url, server.url("/__up"));
}

TEST(DiscoveryDocument, AFetchFailsWithTheTransfersOwnText)
{
    test::TestServer server;
    // One handler serves the three failures, chosen by path, so a case needs only its path and the
    // expected text.
    server.set_handler([](const test::RecordedRequest& request) {
        test::Reply reply;
        if (request.target == "/missing") reply.status = 404;
        // One byte over the limit is the smallest body that must be refused, and the failure names
        // its length, not its content.
        if (request.target == "/long") reply.body_bytes = max_discovery_document_bytes + 1;
        if (request.target == "/text") reply.body = "Not JSON";
        return reply;
    });
    auto client = test::make_client();
    struct Case {
        const char* path;
        std::string failure;
    };
    // An HTTP error carries the name of the transfer in front, while the limit and the parser give
    // whole sentences of their own.
    const Case cases[] = {
        { "/missing", "Discovery document failed: HTTP 404 Not Found" },
        { "/long", "The discovery document is longer than 65536 bytes." },
        { "/text", "The discovery document is not valid JSON." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto urls = fetch_discovery_document(client, server.url(c.path), CancelFlag {});
        ASSERT_FALSE(urls);
        EXPECT_EQ(urls.error(), c.failure);
    }
    CancelFlag cancel;
    // The flag is set before the fetch starts. This path would otherwise fail as invalid JSON, so
    // getting the cancel text shows that cancelling wins.
    cancel.set();
    const auto cancelled = fetch_discovery_document(client, server.url("/text"), cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), cancelled_text);
}

} // namespace
} // namespace brisklane::engine
