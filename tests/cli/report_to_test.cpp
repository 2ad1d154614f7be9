#include "support/program_run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace brisklane::cli {
namespace {

using test::TempFolder;
using test::TestServer;

// A server's results path as a probe meets it: down (the connection dropped unanswered) until
// `up`; then it keeps each run id once, answering 201 for a new one and 200 for one it has, or
// refuses each run for good (400) while `refusing`.
class ResultsServer {
public:
    ResultsServer()
    {
        m_server.set_handler([this](const test::RecordedRequest& request) {
            test::Reply reply;
            if (!up) {
                reply.raw = "";
                reply.raw_end = test::Reply::End::Reset;
                return reply;
            }
            const std::lock_guard lock(m_mutex);
            const auto id = nlohmann::json::parse(request.body_start)["run_id"].get<std::string>();
            m_arrivals.push_back(id);
            m_tokens.insert(request.header("authorization").value_or(""));
            if (refusing) {
                reply.status = 400;
                reply.body = "latency_ms: a number of milliseconds from 0 to 600000, or null\n";
            } else {
                reply.status = m_kept.insert(id).second ? 201 : 200;
            }
            return reply;
        });
    }

    std::string url() const { return m_server.url("/__results"); }
    std::vector<std::string> arrivals() const
    {
        const std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    std::set<std::string> tokens() const
    {
        const std::lock_guard lock(m_mutex);
        return m_tokens;
    }

    std::atomic<bool> up { false };
    std::atomic<bool> refusing { false };

private:
    TestServer m_server;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_arrivals; // the run ids in the order they came, again or not
    std::set<std::string> m_kept;
    std::set<std::string> m_tokens;
};

// The run ids the probe's history holds, oldest first.
std::vector<std::string> recorded_ids(const std::string& file)
{
    const auto listed = test::run_program(BRISKLANE_CLI_PATH, { "history", "--history", file, "--json" });
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> ids;
    std::size_t at = 0;
    for (std::size_t end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1)
        ids.push_back(nlohmann::json::parse(listed.out.substr(at, end - at))["run_id"].get<std::string>());
    return ids;
}

// A run that cannot be sent waits in the probe's history and goes with the next, oldest first,
// each once; a run the server refuses for good is said once and not sent again. The runs here
// fail at once (their endpoints refuse connections): a failed run is reported like any other.
TEST(ReportTo, QueuedRunsArriveOnceOldestFirst)
{
    const TempFolder folder;
    const test::RefusingPort nothing;
    ResultsServer results;
    const auto file = folder.file("probe.sqlite3");
    const auto run = [&] {
        return test::run_program(BRISKLANE_CLI_PATH,
            { "-d", nothing.url("/__down"), "-u", nothing.url("/__up"), "--history", file, "--report-to",
                results.url() },
            nullptr, std::chrono::seconds(120), { "BRISKLANE_REPORT_TOKEN=probe-secret" });
    };
    const auto down = run();
    EXPECT_EQ(down.exit_code, 1) << down.err;
    EXPECT_NE(down.err.find("1 run waits for the next run"), std::string::npos) << down.err;
    results.up = true;
    const auto back = run();
    EXPECT_EQ(back.exit_code, 1) << back.err;
    EXPECT_EQ(back.err.find("Not sent"), std::string::npos) << back.err;
    const auto recorded = recorded_ids(file);
    ASSERT_EQ(recorded.size(), 2U);
    EXPECT_EQ(results.arrivals(), recorded);
    EXPECT_EQ(results.tokens(), std::set<std::string>({ "Bearer probe-secret" }));

    results.refusing = true;
    const auto refused = run();
    EXPECT_NE(refused.err.find("for good (HTTP 400 latency_ms:"), std::string::npos) << refused.err;
    results.refusing = false;
    const auto after = run();
    EXPECT_EQ(after.err.find("for good"), std::string::npos) << after.err;
    const auto all = recorded_ids(file);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(results.arrivals(), all) << "each run sent once, the refused one too";
}

// The same against the real server, whose store is held by another writer at first: it answers
// 503 after its wait, the probe keeps the run, and once the store is free both runs are kept, once.
TEST(ReportTo, RunsWaitWhileTheServersStoreIsBusy)
{
    const TempFolder folder;
    const auto server_file = folder.file("server.sqlite3");
    const auto token
        = test::run_program(BRISKLANE_SERVER_PATH, { "token", "add", "attic", "--history", server_file });
    ASSERT_EQ(token.exit_code, 0) << token.err;
    test::ServerProcess server({ "--history", server_file });
    ASSERT_TRUE(server.started());
    const test::RefusingPort nothing;
    const auto probe_file = folder.file("probe.sqlite3");
    const auto run = [&] {
        return test::run_program(BRISKLANE_CLI_PATH,
            { "-d", nothing.url("/__down"), "-u", nothing.url("/__up"), "--history", probe_file,
                "--report-to", server.url("/") },
            nullptr, std::chrono::seconds(120),
            { "BRISKLANE_REPORT_TOKEN=" + token.out.substr(0, token.out.find('\n')) });
    };
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(server_file.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto busy = run();
    EXPECT_NE(busy.err.find("HTTP 503 The history is unavailable"), std::string::npos) << busy.err;
    ASSERT_EQ(sqlite3_exec(writer.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto free = run();
    EXPECT_EQ(free.err.find("Not sent"), std::string::npos) << free.err;

    const auto sent = recorded_ids(probe_file);
    const auto kept = recorded_ids(server_file);
    EXPECT_EQ(kept, sent);
    EXPECT_EQ(kept.size(), 2U);
}

// Without a token the probe does not measure at all: a token must come from a file or the
// environment, never the command line.
TEST(ReportTo, NeedsATokenFromAFileOrTheEnvironment)
{
    const auto refused = test::run_program(
        BRISKLANE_CLI_PATH, { "--report-to", "http://127.0.0.1:9/", "--history", "/nonexistent/h.sqlite3" });
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--report-to needs the probe's token"), std::string::npos) << refused.err;
}

} // namespace
} // namespace brisklane::cli
