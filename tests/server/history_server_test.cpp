/*
 * Runs the real server program with a history file and checks, over raw HTTP connections, what it
 * stores, whom it lets write and read, and how it refuses the rest. Each test builds a
 * HistoryServer, which makes the file, adds a probe's and a reader's token through the command
 * line and then starts the server on that file. Requests are composed as text by the small helpers
 * and sent by ask_server, one connection each. What was kept is checked through the server's
 * answers or by opening the file directly with stored_runs.
 */
#include "history/history_store.hpp"
#include "history/run_json.hpp"
#include "support/program_run.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <vector>

namespace brisklane::server {
namespace {

using test::Response;
using test::ServerProcess;
using test::TempFolder;

// Runs the server program for one command and returns what it printed. The trailing newlines must
// go, because the token is placed inside a header line, where a newline would end the field early.
std::string token_command(const std::vector<std::string>& args)
{
    const auto done = test::run_program(BRISKLANE_SERVER_PATH, args);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    auto out = done.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A server keeping its history in a folder of the test's own, with a probe's and a reader's token.
struct HistoryServer {
    // The order of these members matters: they are initialized from top to bottom, so the folder
    // exists before the file is named, and both tokens are in the file before the server starts.
    // Destruction runs the other way, so the server goes before its folder.
    TempFolder folder;
    std::string file = folder.file("history.sqlite3");
    std::string probe_token = token_command({ "token", "add", "attic", "--history", file });
    std::string read_token = token_command({ "token", "add", "anna", "--read", "--history", file });
    ServerProcess server { { "--history", file } };

    // Changes the file from a separate process while the server is running, so a revocation takes
    // effect at once just if the server notices changes it did not make itself.
    void revoke(const std::string& name) const
    {
        token_command({ "token", "revoke", name, "--history", file });
    }
};

// The length is taken from the body, so the request is well formed even when its JSON is not.
// Extra headers must bring their own line endings, as bearer does.
std::string history_post(const std::string& target, const std::string& body, const std::string& headers = "")
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n" + headers
        + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bearer(const std::string& token)
{
    return "authorization: Bearer " + token + "\r\n";
}

std::string history_get(const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// The source, when given, is the local address the connection comes from, which lets one machine
// act as several clients. Failures are recorded without ending the test, and a missing answer
// comes back as a default Response.
Response ask_server(const ServerProcess& server, const std::string& request, const char* source = nullptr)
{
    test::RawConnection connection(server.port(), source);
    EXPECT_TRUE(connection.connected());
    EXPECT_TRUE(connection.send(request));
    auto response = connection.receive();
    EXPECT_TRUE(response.has_value()) << request;
    return response.value_or(Response {});
}

// The runs the store holds, read from the file as another program would.
std::vector<history::RunRow> stored_runs(const std::string& file)
{
    auto opened = history::HistoryStore::open(file, { true });
    // A store that cannot be opened or listed gives an empty list, so the tests that count stored
    // runs fail on the size before they look at a row.
    if (std::holds_alternative<history::StoreFailure>(opened)) return {};
    auto runs = std::get<history::HistoryStore>(opened).list({});
    if (std::holds_alternative<history::StoreFailure>(runs)) return {};
    return std::get<std::vector<history::RunRow>>(runs);
}

struct BadResult {
    std::string body;
    std::string reason; // what the one-line answer must say
};

// Every field is checked, each refusal names its field, and nothing of a refused result is kept.
TEST(HistoryServer, RefusesEachBadFieldWithItsReasonAndStoresNothing)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    // Most cases are a valid run with one thing wrong, so the reason can come from that field
    // alone. The twenty nines are digits throughout but exceed 64 bits. A reason that stops after
    // the colon, such as "status: ", checks just that the field is named.
    const std::vector<BadResult> cases {
        { R"({"run_id":)", "not JSON" },
        { R"([{"run_id":"1"}])", "not a JSON object" },
        { R"({"status":"done"})", "run_id: missing" },
        { R"({"run_id":7,"status":"done"})", "run_id: a decimal string" },
        { R"({"run_id":"-7","status":"done"})", "run_id: a decimal string" },
        { R"({"run_id":"99999999999999999999","status":"done"})", "run_id: a decimal string" },
        { R"({"run_id":"7"})", "status: missing" },
        { R"({"run_id":"7","status":"great"})", "status: " },
        { R"({"run_id":"7","status":"done","latency_ms":-1})", "latency_ms: a number of milliseconds" },
        { R"({"run_id":"7","status":"done","download_mbps":"fast"})", "download_mbps: a number of megabits" },
        { R"({"run_id":"7","status":"done","upload_mbps":1e9})", "upload_mbps: a number of megabits" },
        { R"({"run_id":"7","status":"done","download_bytes":1.5})", "download_bytes: a whole number" },
        { R"({"run_id":"7","status":"done","started":"yesterday"})", "started: a UTC time" },
        { R"({"run_id":"7","status":"done","download_url":"javascript:void"})", "download_url: an http://" },
        { R"({"run_id":"7","status":"done","ip_version":5})", "ip_version: 0, 4 or 6" },
        { R"({"run_id":"7","status":"done","program_version":"1\u0007"})", "program_version: a text" },
        { R"({"run_id":"7","status":"done","download_rpm_confidence":"Great"})",
            "download_rpm_confidence: " },
        { R"({"run_id":"7","status":"done","upload_rpm":300})", "upload_capacity_mbps: required" },
        { R"({"run_id":"7","status":"done","error":5})", "error: a text" },
        { R"({"run_id":"7","status":"done","is_admin":true})", "is_admin: not a field of a run" },
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.body);
        // The token is a valid one, so a 400 speaks about the body; a bad token would be answered
        // with 401 instead.
        const auto answer
            = ask_server(history.server, history_post("/__results", bad.body, bearer(history.probe_token)));
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find(bad.reason), std::string::npos) << answer.body;
        // The first newline being the last character proves that the answer is a single, finished
        // line.
        EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line";
    }
    EXPECT_TRUE(stored_runs(history.file).empty());
}

// A probe that sends a run again (its answer lost) has it kept once, under its token's name, with
// its address shortened; the readers get it as columns.
TEST(HistoryServer, KeepsAResentRunOnceUnderTheProbesName)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    // In the raw string \n is a JSON escape, so the server receives a real line break inside the
    // error text. It must be stored as a space, keeping the text on one line.
    const std::string run = R"({"run_id":"4242","status":"done","probe":"whoever","download_mbps":94.12,)"
                            R"("latency_ms":12.3,"error":"Download failed:\nCause: none"})";
    EXPECT_EQ(
        ask_server(history.server, history_post("/__results", run, bearer(history.probe_token))).status, 201);
    // The same run_id from the same probe is no error: 200 instead of 201 tells the sender that
    // the run was already there.
    const auto again
        = ask_server(history.server, history_post("/__results", run, bearer(history.probe_token)));
    EXPECT_EQ(again.status, 200) << again.body;

    const auto runs = stored_runs(history.file);
    ASSERT_EQ(runs.size(), 1U);
    // The name belongs to the token, so the "whoever" in the body does not count.
    EXPECT_EQ(runs[0].probe, "attic");
    EXPECT_EQ(runs[0].source, history::RunSource::Probe);
    EXPECT_EQ(runs[0].client_address, "127.0.0.0/24");
    EXPECT_EQ(runs[0].error, "Download failed: Cause: none");
    const auto read = ask_server(history.server, history_get("/history/runs", bearer(history.read_token)));
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.header("content-type"), "application/json");
    // The answer holds one array per field, with one entry per run. A value that was not measured
    // is null instead of being left out, so that the same index means the same run in every
    // column.
    const auto columns = nlohmann::json::parse(read.body);
    EXPECT_EQ(columns["probes"], nlohmann::json::array({ "attic" }));
    EXPECT_EQ(columns["runs"]["download_mbps"], nlohmann::json::array({ 94.12 }));
    EXPECT_EQ(columns["runs"]["source"], nlohmann::json::array({ "probe" }));
    EXPECT_EQ(columns["runs"]["upload_rpm"], nlohmann::json::array({ nullptr }));
}

// Writing needs a probe's token, reading a reader's (or the cookie of a sign-in with one); a
// revoked token and the sessions it opened stop working at once.
TEST(HistoryServer, TokensDecideWhoMayWriteAndRead)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    const std::string run = R"({"run_id":"1","status":"failed","error":"Cancelled"})";
    // Sends the same run each time. Since a repeat of a stored run is answered with 200, the 201
    // near the end also shows that the refused attempts before it stored nothing.
    const auto send = [&](const std::string& headers) {
        return ask_server(history.server, history_post("/__results", run, headers)).status;
    };
    EXPECT_EQ(send(bearer("not-a-token")), 401);
    EXPECT_EQ(send(bearer(history.read_token)), 401);
    EXPECT_EQ(send("authorization: Basic YWRtaW46YWRtaW4=\r\n"), 401);
    const auto read = [&](const std::string& headers) {
        return ask_server(history.server, history_get("/history/export.csv", headers));
    };
    const auto anonymous = read("");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "Sign in with a read token to see the history.\n");
    EXPECT_EQ(read(bearer(history.probe_token)).status, 401);
    EXPECT_EQ(read(bearer(history.read_token)).status, 200);
    EXPECT_EQ(read(bearer(history.read_token)).header("content-disposition"),
        "attachment; filename=\"brisklane-history.csv\"");

    EXPECT_EQ(ask_server(history.server, history_post("/history/sign-in", history.probe_token)).status, 401);
    // The newline stands for what a pasted token often carries; signing in has to accept it.
    const auto signed_in
        = ask_server(history.server, history_post("/history/sign-in", history.read_token + "\n"));
    ASSERT_EQ(signed_in.status, 204);
    const auto cookie = signed_in.header("set-cookie");
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict; Path=/history"), std::string::npos) << cookie;
    // A browser does not send a Secure cookie back over plain http, so with that attribute the
    // sign-in would have no effect here.
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain http";
    // A client returns just the name and value, so everything from the first semicolon on is cut
    // off.
    const auto session = "cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    EXPECT_EQ(read(session).status, 200);

    history.revoke("anna");
    EXPECT_EQ(read(session).status, 401);
    EXPECT_EQ(read(bearer(history.read_token)).status, 401);
    // Revoking the reader's token leaves the probe's untouched.
    EXPECT_EQ(send(bearer(history.probe_token)), 201);
    history.revoke("attic");
    EXPECT_EQ(send(bearer(history.probe_token)), 401);
}

// The page needs no token, but its result is taken only from an address that ran a test; its
// device name is kept as sent, a hostile one too, as text.
TEST(HistoryServer, TakesThePagesResultOnlyAfterATestFromItsAddress)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    // The quote and the SQL in the name need no JSON escaping, so the body stays valid and the
    // text reaches the store as it stands.
    const std::string device = "Anna's laptop'); DROP TABLE runs; --";
    const std::string run
        = R"({"run_id":"77","status":"done","download_mbps":50.5,"probe":")" + device + R"("})";
    const auto refused = ask_server(history.server, history_post("/__results", run), "127.0.0.2");
    EXPECT_EQ(refused.status, 403) << refused.body;
    // Even a download of zero bytes counts as a test run from this address.
    EXPECT_EQ(ask_server(history.server, history_get("/__down?bytes=0"), "127.0.0.2").status, 200);
    EXPECT_EQ(ask_server(history.server, history_post("/__results", run), "127.0.0.3").status, 403);
    const auto taken = ask_server(history.server, history_post("/__results", run), "127.0.0.2");
    EXPECT_EQ(taken.status, 201) << taken.body;
    // Without a token there is no name to fall back on, so a page's result must bring its own.
    const std::string nameless = R"({"run_id":"78","status":"done"})";
    EXPECT_EQ(ask_server(history.server, history_post("/__results", nameless), "127.0.0.2").status, 400);

    const auto runs = stored_runs(history.file);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].probe, device);
    EXPECT_EQ(runs[0].source, history::RunSource::Page);
}

// A store that waits for another writer holds up the history's answers only: a measurement's
// request on another connection is served meanwhile.
TEST(HistoryServer, AStoreThatWaitsHoldsUpNoMeasurement)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(history.file.c_str(), &raw), SQLITE_OK);
    // Closes the connection on every way out, including a failed assertion, and before the folder
    // is removed, since it is declared after the history.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(raw, sqlite3_close);
    // IMMEDIATE takes SQLite's write lock at once, without having to change anything, so the
    // server's own write has to wait.
    ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The request is sent but its answer is not read yet: it has to be pending while the next one
    // is served.
    test::RawConnection waiting(history.server.port());
    ASSERT_TRUE(waiting.send(
        history_post("/__results", R"({"run_id":"5","status":"done"})", bearer(history.probe_token))));
    const auto probe = ask_server(history.server, history_get("/__down?bytes=0"));
    EXPECT_EQ(probe.status, 200);
    // Lets go of the lock with nothing changed, so that the waiting write can go on.
    ASSERT_EQ(sqlite3_exec(writer.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto stored = waiting.receive();
    ASSERT_TRUE(stored.has_value());
    // Kept once the writer let go, or refused when the wait ran out first: never a hang.
    EXPECT_TRUE(stored->status == 201 || stored->status == 503) << stored->status;
}

// The page reads the runs of a range (the last 7 days when it names none), of one probe or all;
// a bound that is no time is refused with its name.
TEST(HistoryServer, ReadsTheRangeAndTheProbeAskedFor)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A probe's own times are kept: these runs are from a month and from a day ago.
    const auto sent = [&](const std::string& id, std::int64_t ago_ms) {
        const auto ended = history::rfc3339_ms(now_ms - ago_ms);
        const auto body = R"({"run_id":")" + id + R"(","status":"done","started":")" + ended
            + R"(","ended":")" + ended + R"("})";
        return ask_server(history.server, history_post("/__results", body, bearer(history.probe_token)))
            .status;
    };
    // Thirty days are 2,592,000,000 ms, more than a 32-bit int can hold, so the LL on the first
    // factor keeps the whole product in 64 bits.
    ASSERT_EQ(sent("1", 30LL * 24 * 3600 * 1000), 201);
    ASSERT_EQ(sent("2", 24LL * 3600 * 1000), 201);
    // Counts the runs through the length of one column, which has an entry for each run returned.
    const auto started = [&](const std::string& query) {
        const auto answer
            = ask_server(history.server, history_get("/history/runs" + query, bearer(history.read_token)));
        EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
        return nlohmann::json::parse(answer.body)["runs"]["started"].size();
    };
    EXPECT_EQ(started(""), 1U);
    EXPECT_EQ(started("?since=0"), 2U);
    // The bound lies two days back, between the two runs, so just the month-old one remains.
    EXPECT_EQ(started("?since=0&until=" + std::to_string(now_ms - 2LL * 24 * 3600 * 1000)), 1U);
    EXPECT_EQ(started("?since=0&probe=attic"), 2U);
    // A probe nobody has heard of is not an error: the answer is 200 with empty columns.
    EXPECT_EQ(started("?since=0&probe=nobody"), 0U);
    // Besides a word and a negative time, a range whose ends are equal is refused too, as it would
    // hold nothing.
    for (const std::string bad : { "?since=yesterday", "?since=5&until=5", "?until=-1" }) {
        const auto answer
            = ask_server(history.server, history_get("/history/runs" + bad, bearer(history.read_token)));
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_TRUE(answer.body.starts_with("since: ") || answer.body.starts_with("until: ")) << answer.body;
    }
}

// A body too large is refused before it is read, or as soon as it passes the limit when it comes
// in chunks; sign-ins are limited per address; a server without a history has none of these paths.
TEST(HistoryServer, RefusesOversizedBodiesAndTooManySignIns)
{
    const HistoryServer history;
    ASSERT_TRUE(history.server.started());
    // The 5000 bytes are announced but not sent, so a server that waited for the body before
    // judging its size would have nothing to answer.
    const auto declared = ask_server(history.server,
        "POST /__results HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 5000\r\n"
            + bearer(history.probe_token) + "\r\n");
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, "The body is larger than 4096 bytes.\n");
    // One chunk of 3000 bytes is below the limit of 4096 and two are above it, so the refusal has
    // to come from the running total and not from the size of a single chunk.
    const std::string chunk(3000, ' ');
    char size[16];
    // Chunk sizes are written in hexadecimal: 3000 becomes "bb8".
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    const auto chunked = ask_server(history.server,
        "POST /__results HTTP/1.1\r\nHost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n"
            + bearer(history.probe_token) + "\r\n" + size + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk
            + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 413);
    EXPECT_TRUE(stored_runs(history.file).empty());

    std::vector<int> statuses;
    // Ten wrong guesses are answered as such and the eleventh is turned away with 429. The address
    // is one that no other request in this test uses, so the count starts at zero.
    for (int attempt = 0; attempt < 11; ++attempt)
        statuses.push_back(
            ask_server(history.server, history_post("/history/sign-in", "guess"), "127.0.0.4").status);
    EXPECT_EQ(statuses, std::vector<int>({ 401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 429 }));
    EXPECT_EQ(
        ask_server(history.server, history_post("/history/sign-in", history.read_token), "127.0.0.5").status,
        204);

    // Started without --history. The answer is 404 even though no token is sent, where a server
    // with a history would ask for one with 401.
    ServerProcess plain;
    ASSERT_TRUE(plain.started());
    EXPECT_EQ(ask_server(plain, history_post("/__results", "{}")).status, 404);
    EXPECT_EQ(ask_server(plain, history_get("/history/runs")).status, 404);
}

} // namespace
} // namespace brisklane::server
