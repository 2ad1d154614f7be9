#include "cli/history_export.hpp"
#include "cli/run_history.hpp"
#include "support/poll_until.hpp"
#include "support/program_run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisklane::cli {
namespace {

using test::TempFolder;

namespace fs = std::filesystem;

test::Finished cli(const std::vector<std::string>& args)
{
    return test::run_program(BRISKLANE_CLI_PATH, args);
}

std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Runs are recorded done or failed, listed and exported with their figures, and an export merged
// into another file is merged once.
TEST(HistoryCli, RecordedRunsAreListedExportedAndImportedOnce)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const auto done = cli({ "-d", server.url("/__down") + "?token=secret", "-u", server.url("/__up"), "-t",
        "5", "--json", "--record", "--history", file, "--probe", "attic" });
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto failed = cli({ "-d", server.url("/missing"), "-u", server.url("/__up"), "-t", "5", "--record",
        "--history", file, "--probe", "attic" });
    ASSERT_EQ(failed.exit_code, 1) << failed.err;

    const auto listed = cli({ "history", "--history", file, "--json", "--probe", "attic", "--since", "1h" });
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto runs = json_lines(listed.out);
    ASSERT_EQ(runs.size(), 2U);
    const auto printed = nlohmann::json::parse(done.out);
    EXPECT_EQ(runs[0]["status"], "done");
    EXPECT_EQ(runs[0]["download_mbps"], printed["download_mbps"]);
    EXPECT_EQ(runs[0]["latency_ms"], printed["latency_ms"]);
    EXPECT_EQ(runs[0]["download_url"], server.url("/__down")); // no query string kept
    EXPECT_EQ(runs[1]["status"], "failed");
    EXPECT_TRUE(runs[1]["error"].is_string());
    EXPECT_TRUE(runs[1]["download_mbps"].is_null());

    const auto export_file = folder.file("export.jsonl");
    std::ofstream(export_file) << listed.out;
    const auto other = folder.file("other.sqlite3");
    const auto first = cli({ "history", "--history", other, "import", export_file });
    EXPECT_EQ(first.out, "Imported 2 runs, skipped 0 already kept\n") << first.err;
    const auto again = cli({ "history", "--history", other, "import", export_file });
    EXPECT_EQ(again.out, "Imported 0 runs, skipped 2 already kept\n") << again.err;
    EXPECT_EQ(cli({ "history", "--history", other, "--json" }).out, listed.out);
    const auto csv = cli({ "history", "--history", other, "--csv", "--until", "2000-01-01" });
    EXPECT_EQ(csv.out, history_csv_header());
}

// A history file that cannot be written costs the run nothing: its figures are printed, one line
// says why it was not kept, and the exit status is the store's own.
TEST(HistoryCli, AnUnwritableHistoryKeepsTheFiguresAndExitsWithItsOwnStatus)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    std::ofstream(file) << std::string(4096, 'x');
    const auto run = cli({ "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5", "--json",
        "--record", "--history", file });
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(nlohmann::json::parse(run.out)["download_mbps"].is_number());
    EXPECT_EQ(run.err,
        "Error: history file " + file
            + ": the file is damaged or not a history file; the run was not recorded\n");
}

TEST(HistoryCli, StoredUrlsLoseQueriesAndCredentials)
{
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case cases[] = {
        { "https://speed.example/__down?bytes=1&key=abc", "https://speed.example/__down" },
        { "http://user:pass@host:8080/__up#part", "http://host:8080/__up" },
        { "http://host/a@b", "http://host/a@b" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(stored_url(c.given), c.stored) << c.given;
}

TEST(HistoryCli, TimeBoundsAreAgesOrUtcTimes)
{
    const std::chrono::system_clock::time_point now { std::chrono::milliseconds(1'000'000'000'000) };
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix_ms;
    };
    const Case cases[] = {
        { "7d", 1'000'000'000'000 - 7 * 86'400'000LL },
        { "90m", 1'000'000'000'000 - 90 * 60'000LL },
        { "2026-05-04", 1'777'852'800'000 },
        { "2026-05-04T07:30:00Z", 1'777'879'800'000 },
        { "2026-05-04T07:30:00.250Z", 1'777'879'800'250 },
        { "7x", std::nullopt },
        { "2026-13-01", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto bound = time_bound(c.text, now);
        EXPECT_EQ(bound.has_value(), c.unix_ms.has_value()) << c.text;
        if (bound && c.unix_ms) {
            EXPECT_EQ(*bound, *c.unix_ms) << c.text;
        }
    }
    EXPECT_EQ(rfc3339_ms(1'777'879'800'250), "2026-05-04T07:30:00.250Z");
}

// A webhook receiver on 127.0.0.1 (a port of the system's choosing): takes one POST at a time,
// answers 204 and hands its body over.
class WebhookReceiver {
public:
    WebhookReceiver()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 4);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;
    ~WebhookReceiver() { ::close(m_socket); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/hook"; }

    // The body of the next POST; an empty text when none came within the deadline.
    std::future<std::string> next_body(std::chrono::milliseconds deadline)
    {
        return std::async(std::launch::async, [this, deadline] {
            pollfd waiting { m_socket, POLLIN, 0 };
            if (::poll(&waiting, 1, static_cast<int>(deadline.count())) != 1) return std::string();
            const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            std::string received;
            std::array<char, 4096> buffer {};
            for (;;) {
                const auto head_end = received.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    std::string head = received.substr(0, head_end);
                    for (auto& c : head)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    const auto at = head.find("content-length: ");
                    const auto length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
                    if (received.size() >= head_end + 4 + length) {
                        const std::string answer = "HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n";
                        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                        ::close(connection);
                        return received.substr(head_end + 4, length);
                    }
                }
                const auto got = ::recv(connection, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                received.append(buffer.data(), static_cast<std::size_t>(got));
            }
            ::close(connection);
            return std::string();
        });
    }

private:
    int m_socket = -1;
    std::uint16_t m_port = 0;
};

// A run below the plan opens an incident: the webhook gets the threshold beside the measured value
// once, and the next bad run sends nothing.
TEST(HistoryCli, AnIncidentOpensOnceThroughTheWebhook)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    WebhookReceiver webhook;
    const std::vector<std::string> run { "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5",
        "--json", "--record", "--history", folder.file("h.sqlite3"), "--probe", "attic", "--plan-down",
        "1000000000", "--alert-runs", "1", "--alert-of", "1", "--alert-webhook", webhook.url() };
    auto opened = webhook.next_body(std::chrono::seconds(60));
    const auto first = cli(run);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.err.find("Incident opened: download "), std::string::npos) << first.err;
    const auto sent = nlohmann::json::parse(opened.get());
    EXPECT_EQ(sent["event"], "opened");
    EXPECT_EQ(sent["metric"], "download_mbps");
    EXPECT_EQ(sent["threshold"], 700'000'000.0);
    EXPECT_EQ(sent["measured"], nlohmann::json::parse(first.out)["download_mbps"]);
    // A notice sent would wait in the receiver's backlog (and the run for its answer).
    const auto second = cli(run);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(webhook.next_body(std::chrono::milliseconds(0)).get(), "");
}

// A gap in the runs alerts once through the command and the webhook, with the figures in the
// command's environment and no shell between; the gap closing alerts once too.
TEST(HistoryCli, AGapAlertsOnceThroughTheCommandAndTheWebhook)
{
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const auto old_run = folder.file("old.jsonl");
    std::ofstream(old_run)
        << R"({"run_id":"5","started":"2020-01-01T00:00:00Z","probe":"attic","status":"done"})"
        << "\n";
    ASSERT_EQ(cli({ "history", "--history", file, "import", old_run }).exit_code, 0);
    const auto command = folder.file("alert; touch pwned");
    const auto seen = folder.file("seen.env");
    std::ofstream(command) << "#!/bin/sh\nenv | grep ^BRISKLANE_ >> '" << seen << "'\n";
    ::chmod(command.c_str(), 0755);
    WebhookReceiver webhook;
    const std::vector<std::string> check { "history", "--history", file, "check", "--max-gap", "3h",
        "--probe", "attic", "--alert-command", command, "--alert-webhook", webhook.url() };

    auto body = webhook.next_body(std::chrono::seconds(20));
    const auto first = cli(check);
    EXPECT_EQ(first.exit_code, 1) << first.err;
    EXPECT_EQ(first.out, "No run recorded for attic in the last 3h\n");
    const auto sent = nlohmann::json::parse(body.get());
    EXPECT_EQ(sent["event"], "gap");
    EXPECT_EQ(sent["probe"], "attic");
    std::ifstream seen_in(seen);
    const std::string environment { std::istreambuf_iterator<char>(seen_in), {} };
    EXPECT_NE(environment.find("BRISKLANE_EVENT=gap\n"), std::string::npos) << environment;
    EXPECT_FALSE(fs::exists(folder.file("pwned")));

    EXPECT_EQ(cli(check).exit_code, 1);
    // The same gap is not sent twice: nothing waits in the receiver's backlog.
    EXPECT_EQ(webhook.next_body(std::chrono::milliseconds(0)).get(), "");

    std::ofstream(old_run) << R"({"run_id":"6","started":")"
                           << rfc3339_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                             .count())
                           << R"(","probe":"attic","status":"done"})"
                           << "\n";
    ASSERT_EQ(cli({ "history", "--history", file, "import", old_run }).exit_code, 0);
    auto closed = webhook.next_body(std::chrono::seconds(20));
    EXPECT_EQ(cli(check).exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(closed.get())["event"], "gap_closed");
}

// Runs `work` in a child process that sees a tmpfs of `options` ("size=...") at `mount_point`, in
// a mount namespace of its own; its exit status, or none where this machine lets a test make no
// such namespace (it takes root, or CAP_SYS_ADMIN).
std::optional<int> with_tiny_disk(const std::string& mount_point, const char* options, const auto& work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options) != 0)
            ::_exit(77);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A finished program as a JSON object in a file, for a child to hand its findings over.
void keep_finished(const std::string& file, const test::Finished& finished)
{
    std::ofstream(file) << nlohmann::json { { "exit_code", finished.exit_code }, { "out", finished.out },
        { "err", finished.err } };
}

test::Finished kept_finished(const std::string& file)
{
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) return {};
    return { json["exit_code"].get<int>(), json["out"].get<std::string>(), json["err"].get<std::string>() };
}

// A full disk costs a run nothing and the history nothing: the figures are printed, one line says
// the disk is full (not "disk I/O error"), the exit status is the store's own, and the runs kept
// before are intact once there is room again.
TEST(HistoryCli, AFullDiskKeepsTheFiguresAndTheRunsBefore)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    const auto disk = folder.file("disk");
    fs::create_directory(disk);
    const auto file = disk + "/h.sqlite3";
    const std::vector<std::string> record { "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5",
        "--json", "--record", "--history", file };
    const auto status = with_tiny_disk(disk, "size=1m", [&] {
        keep_finished(folder.file("first"), cli(record));
        {
            std::ofstream filler(disk + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush()) { }
        }
        keep_finished(folder.file("full"), cli(record));
        fs::remove(disk + "/filler");
        keep_finished(folder.file("listed"), cli({ "history", "--history", file, "--json" }));
        return 0;
    });
    if (!status) GTEST_SKIP() << "this machine lets a test mount no tmpfs of its own (it takes root)";
    ASSERT_EQ(*status, 0);
    EXPECT_EQ(kept_finished(folder.file("first")).exit_code, 0) << kept_finished(folder.file("first")).err;
    const auto full = kept_finished(folder.file("full"));
    EXPECT_EQ(full.exit_code, 3);
    EXPECT_EQ(full.err, "Error: history file " + file + ": the disk is full; the run was not recorded\n");
    EXPECT_TRUE(nlohmann::json::parse(full.out)["download_mbps"].is_number()) << full.out;
    const auto listed = kept_finished(folder.file("listed"));
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto runs = json_lines(listed.out);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0]["status"], "done");
}

test::Reply status_reply(int status)
{
    test::Reply reply;
    reply.status = status;
    return reply;
}

std::string now_rfc3339()
{
    return rfc3339_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

// Once this month's runs of the probe have moved the budget, a recorded run is skipped before it
// sends a request, says why, and is kept in the history as skipped with that reason; a run under
// the budget goes ahead.
TEST(HistoryCli, ARunOverTheMonthsBudgetIsSkippedAndKeptWithItsReason)
{
    test::TestServer server;
    server.set_handler([](const test::RecordedRequest&) { return status_reply(404); });
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const auto spent = [&](std::int64_t run_id, std::int64_t bytes) {
        const auto earlier = folder.file("earlier.jsonl");
        std::ofstream(earlier) << nlohmann::json {
            { "run_id", std::to_string(run_id) }, { "started", now_rfc3339() }, { "probe", "attic" },
            { "status", "done" }, { "download_bytes", bytes }
        }.dump() << "\n";
        ASSERT_EQ(cli({ "history", "--history", file, "import", earlier }).exit_code, 0);
    };
    const std::vector<std::string> run { "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5",
        "--record", "--history", file, "--probe", "attic", "--budget", "1GB" };

    spent(1, 600'000'000);
    const auto under = cli(run);
    EXPECT_EQ(under.exit_code, 1) << under.err; // the server's 404: measured, not skipped
    const auto requests = server.requests().size();
    EXPECT_GT(requests, 0U);

    spent(2, 500'000'000);
    const auto over = cli(run);
    EXPECT_EQ(over.exit_code, 0) << over.err;
    const std::string reason = "the monthly data budget of 1 GB is spent (1.1 GB this month)";
    EXPECT_EQ(over.err, "Skipped: " + reason + "\n");
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(server.requests().size(), requests);
    const auto runs = json_lines(cli({ "history", "--history", file, "--json" }).out);
    ASSERT_EQ(runs.size(), 4U);
    EXPECT_EQ(runs[1]["status"], "failed");
    EXPECT_EQ(runs[3]["status"], "skipped");
    EXPECT_EQ(runs[3]["error"], reason);
}

// A server that answers 503 makes the next two recorded runs skip without a request, each kept
// with its reason; the run after them measures again.
TEST(HistoryCli, AfterA503TheNextTwoRunsBackOff)
{
    test::TestServer server;
    server.set_handler([](const test::RecordedRequest&) { return status_reply(503); });
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const std::vector<std::string> run { "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5",
        "--record", "--history", file, "--probe", "attic" };
    const auto refused = cli(run);
    ASSERT_EQ(refused.exit_code, 1);
    ASSERT_NE(refused.err.find("HTTP 503"), std::string::npos) << refused.err;
    const auto requests = server.requests().size();
    const char* const reasons[] = {
        "backing off after the server answered 429 or 503 (2 more runs to skip, this one included)",
        "backing off after the server answered 429 or 503 (1 more run to skip, this one included)",
    };
    for (const auto* reason : reasons) {
        const auto skipped = cli(run);
        EXPECT_EQ(skipped.exit_code, 0);
        EXPECT_EQ(skipped.err, std::string("Skipped: ") + reason + "\n");
    }
    EXPECT_EQ(server.requests().size(), requests);
    server.set_handler([](const test::RecordedRequest&) { return status_reply(404); });
    EXPECT_EQ(cli(run).exit_code, 1);
    EXPECT_GT(server.requests().size(), requests);
    const auto runs = json_lines(cli({ "history", "--history", file, "--json" }).out);
    ASSERT_EQ(runs.size(), 4U);
    EXPECT_EQ(runs[1]["error"], reasons[0]);
    EXPECT_EQ(runs[2]["error"], reasons[1]);
    EXPECT_EQ(runs[3]["status"], "failed");
}

// Whether some process holds a flock on the file, seen without taking it (which would make the
// recorder that wants it skip).
bool flock_held(const std::string& path)
{
    struct stat file { };
    if (::stat(path.c_str(), &file) != 0) return false;
    std::ifstream locks("/proc/locks");
    const auto inode = ":" + std::to_string(file.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// Two recorders of one history at once: the second skips at once, says why and keeps its skip;
// the first, held by a slow server meanwhile, keeps its run too.
TEST(HistoryCli, ASecondRecorderSkipsWhileTheFirstRunsAndNeitherIsLost)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    test::TestServer server;
    server.set_handler([released](const test::RecordedRequest&) {
        released.wait_for(std::chrono::seconds(60));
        return status_reply(404);
    });
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const std::vector<std::string> run { "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5",
        "--record", "--history", file, "--probe", "attic" };
    auto first = std::async(std::launch::async, [&] { return cli(run); });
    const bool held = test::poll_until([&] { return flock_held(file + ".lock"); });
    if (!held) release.set_value();
    ASSERT_TRUE(held);
    const auto second = cli(run);
    release.set_value();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, "Skipped: another recording run of this history is in progress\n");
    EXPECT_EQ(first.get().exit_code, 1);
    const auto runs = json_lines(cli({ "history", "--history", file, "--json" }).out);
    ASSERT_EQ(runs.size(), 2U); // in the order they started
    EXPECT_EQ(runs[0]["status"], "failed");
    EXPECT_EQ(runs[1]["status"], "skipped");
    EXPECT_EQ(runs[1]["error"], "another recording run of this history is in progress");
}

// The summary's JSON holds the figures its text shows, the unit in each metric's name, and nulls
// for a period without runs.
TEST(HistoryCli, TheSummarysJsonHoldsTheFiguresOfItsText)
{
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const auto runs = folder.file("runs.jsonl");
    {
        std::ofstream out(runs);
        const double rates[] = { 100.0, 300.0, 200.0 };
        for (int run = 0; run < 3; ++run)
            out << nlohmann::json { { "run_id", std::to_string(run + 1) },
                { "started", "2026-05-0" + std::to_string(4 + run) + "T19:30:00Z" }, { "probe", "attic" },
                { "status", "done" }, { "download_mbps", rates[run] }, { "latency_ms", 12.5 } }
                       .dump()
                << "\n";
    }
    ASSERT_EQ(cli({ "history", "--history", file, "import", runs }).exit_code, 0);
    const auto text = cli({ "history", "--history", file, "summary" });
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Download (Mbps)           200.00     120.00     280.00"), std::string::npos)
        << text.out;
    const auto json = cli({ "history", "--history", file, "summary", "--json" });
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto summary = nlohmann::json::parse(json.out);
    EXPECT_EQ(summary["runs"], 3);
    EXPECT_EQ(summary["done_runs"], 3);
    EXPECT_EQ(summary["first_started"], "2026-05-04T19:30:00.000Z");
    const auto& download = summary["metrics"]["download_mbps"];
    EXPECT_EQ(download["median"], 200.0);
    EXPECT_EQ(download["p10"], 120.0);
    EXPECT_EQ(download["p90"], 280.0);
    EXPECT_TRUE(download["below_plan_percent"].is_null());
    EXPECT_EQ(summary["metrics"]["latency_ms"]["median"], 12.5);
    EXPECT_EQ(summary["metrics"]["upload_mbps"]["runs"], 0);
    EXPECT_TRUE(summary["metrics"]["upload_mbps"]["median"].is_null());
    EXPECT_EQ(summary["hour_of_week"]["download_mbps"]["monday"].size(), 24U);
    const auto none = cli({ "history", "--history", file, "summary", "--json", "--probe", "cellar" });
    const auto empty = nlohmann::json::parse(none.out);
    EXPECT_EQ(empty["runs"], 0);
    EXPECT_TRUE(empty["first_started"].is_null());
}

} // namespace
} // namespace brisklane::cli
