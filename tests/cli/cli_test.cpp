#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace brisklane::cli {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;
using Clock = std::chrono::steady_clock;

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs brisklane-cli with `args`, collecting both output streams. `started` gets the child's id
// as soon as it runs. A child still running after two minutes is killed and the test fails.
Finished run_cli(const std::vector<std::string>& args, std::atomic<pid_t>* started = nullptr)
{
    std::array<int, 2> out_pipe {};
    std::array<int, 2> err_pipe {};
    EXPECT_EQ(pipe(out_pipe.data()), 0);
    EXPECT_EQ(pipe(err_pipe.data()), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::vector<std::string> words { BRISKLANE_CLI_PATH };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, BRISKLANE_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Finished finished;
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << BRISKLANE_CLI_PATH;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return finished;
    }
    if (started) started->store(pid);

    std::array<pollfd, 2> fds { { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } } };
    std::array<std::string*, 2> sinks { &finished.out, &finished.err };
    int open_streams = 2;
    const auto limit = Clock::now() + 120s;
    while (open_streams > 0 && Clock::now() < limit) {
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            std::array<char, 4096> chunk {};
            const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
            if (got > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (open_streams > 0) {
        ADD_FAILURE() << "brisklane-cli did not finish in time";
        kill(pid, SIGKILL);
        for (auto& fd : fds)
            if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

std::optional<std::uint64_t> bytes_parameter(const std::string& target)
{
    const auto at = target.find("bytes=");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(target.data() + at + 6, target.data() + target.size(), value);
    return value;
}

// A peer that keeps a whole run to about a second whatever the schedule: the first transfer of
// each direction takes a measurable 20 ms, every later one is answered 500, which ends a phase
// that already has a sample.
TestServer::Handler quick_peer()
{
    return [downloads = std::make_shared<std::atomic<int>>(0),
               uploads = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& request) {
        Reply reply;
        const std::uint64_t size = bytes_parameter(request.target).value_or(0);
        if (request.method == "POST") {
            if ((*uploads)++ > 0) reply.status = 500;
            reply.head_delay = 20ms;
        } else if (size > 0) {
            if ((*downloads)++ > 0) reply.status = 500;
            reply.head_delay = 20ms;
            reply.body_bytes = size;
        }
        return reply;
    };
}

// Like the quick peer, but its first download body trickles for about two seconds, and a probe
// that comes while downloading waits 30 ms for its head: a download phase with a queue, long
// enough for loaded probes; an upload phase too short for any.
TestServer::Handler queueing_peer(std::shared_ptr<std::atomic<int>> loaded_probes)
{
    return [quick = quick_peer(), downloading = std::make_shared<std::atomic<bool>>(false), loaded_probes](
               const RecordedRequest& request) {
        Reply reply = quick(request);
        const bool transfer = request.method == "POST" || bytes_parameter(request.target).value_or(0) > 0;
        if (transfer && !downloading->exchange(true)) {
            reply.head_delay = 0ms;
            reply.chunk_bytes = 5'000;
            reply.chunk_delay = 110ms;
        } else if (!transfer && *downloading) {
            ++*loaded_probes;
            reply.head_delay = 30ms;
        }
        return reply;
    };
}

std::vector<std::string> endpoints(const TestServer& server)
{
    return { "--download-url", server.url("/__down"), "--upload-url", server.url("/__up"), "--duration",
        "5" };
}

TEST(Cli, JsonOutputHoldsTheSixResultsTheUrlsAndTheDuration)
{
    TestServer server;
    server.set_handler(quick_peer());
    auto args = endpoints(server);
    args.emplace_back("--json");
    const auto run = run_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = nlohmann::json::parse(run.out);
    for (const char* field : { "latency_ms", "jitter_ms", "download_mbps", "upload_mbps" })
        EXPECT_TRUE(document.at(field).is_number_float()) << field;
    EXPECT_EQ(document.at("download_bytes").get<std::uint64_t>(), 100'000u);
    EXPECT_EQ(document.at("upload_bytes").get<std::uint64_t>(), 100'000u);
    EXPECT_GT(document.at("download_mbps").get<double>(), 0.0);
    EXPECT_EQ(document.at("download_url"), server.url("/__down"));
    EXPECT_EQ(document.at("upload_url"), server.url("/__up"));
    EXPECT_EQ(document.at("duration_secs").get<std::uint64_t>(), 5u);
    EXPECT_EQ(run.err, ""); // no progress asked for, and standard error is not a terminal
}

TEST(Cli, HumanOutputUsesTheWindowsFormats)
{
    TestServer server;
    server.set_handler(quick_peer());
    auto args = endpoints(server);
    // Surrounding white space is trimmed, as in the window.
    args[1] = "  " + args[1] + "\t";
    args.emplace_back("--progress-json");
    const auto run = run_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("Latency:    "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" ms\nJitter:     "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" Mbps\nUpload:     "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Data moved: 0.1 MB down / 0.1 MB up\n"), std::string::npos) << run.out;

    // Progress as JSON lines on standard error, the last of each phase with its totals.
    std::optional<nlohmann::json> last_upload;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < run.err.size();) {
        const auto end = run.err.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const auto line = nlohmann::json::parse(run.err.substr(start, end - start));
        ++lines;
        if (line.at("phase") == "Upload") last_upload = line;
        start = end + 1;
    }
    EXPECT_GE(lines, 2u);
    ASSERT_TRUE(last_upload);
    EXPECT_EQ(last_upload->at("bytes").get<std::uint64_t>(), 100'000u);
    EXPECT_EQ(server.requests().front().target.rfind("/__down?bytes=0&cb=", 0), 0u);
}

TEST(Cli, LoadedLatencyShowsInBothOutputsUnlessTurnedOff)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "human", {} },
        { "json", { "--json" } },
        { "human, probes off", { "--no-loaded-latency" } },
        { "json, probes off", { "--json", "--no-loaded-latency" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        auto loaded_probes = std::make_shared<std::atomic<int>>(0);
        server.set_handler(queueing_peer(loaded_probes));
        auto args = endpoints(server);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_cli(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const bool off = std::ranges::count(c.args, "--no-loaded-latency") > 0;
        EXPECT_EQ(*loaded_probes == 0, off);
        if (std::ranges::count(c.args, "--json") == 0) {
            const auto at = run.out.find("Loaded latency: ");
            if (off) {
                EXPECT_EQ(at, std::string::npos) << run.out;
                continue;
            }
            // After the jitter line; the upload phase was too short for probes.
            ASSERT_NE(at, std::string::npos) << run.out;
            EXPECT_LT(run.out.find("Jitter:"), at);
            const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
            const auto ms = line.find(" ms down / n/a up");
            ASSERT_NE(ms, std::string::npos) << line;
            EXPECT_EQ(ms + std::string_view(" ms down / n/a up").size(), line.size()) << line;
            EXPECT_GE(std::stoi(line.substr(std::string_view("Loaded latency: ").size())), 30) << line;
            continue;
        }
        const auto document = nlohmann::json::parse(run.out);
        for (const char* field : { "upload_loaded_latency_ms", "upload_loaded_jitter_ms" })
            EXPECT_TRUE(document.at(field).is_null()) << field;
        for (const char* field : { "download_loaded_latency_ms", "download_loaded_jitter_ms" })
            EXPECT_EQ(document.at(field).is_null(), off) << field;
        if (!off) {
            EXPECT_GE(document.at("download_loaded_latency_ms").get<double>(), 30.0);
        }
    }
}

TEST(Cli, AFailedRunExitsWithOneAndTheFailureText)
{
    TestServer server;
    server.set_handler([](const RecordedRequest&) {
        Reply reply;
        reply.status = 404;
        return reply;
    });
    const auto run = run_cli(endpoints(server));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: Latency check failed: HTTP 404 Not Found\n");
    EXPECT_EQ(run.out, "");
}

TEST(Cli, InterruptCancelsTheRunAndExitsWith130)
{
    TestServer server;
    std::atomic<pid_t> child { -1 };
    std::atomic<bool> interrupted { false };
    std::atomic<Clock::rep> interrupted_at { 0 };
    // Ctrl-C arrives while the first download body is still streaming.
    server.set_handler([&](const RecordedRequest& request) {
        Reply reply;
        if (bytes_parameter(request.target).value_or(0) > 0) {
            reply.endless = true;
            reply.chunk_delay = 10ms;
            if (!interrupted.exchange(true)) {
                interrupted_at.store(Clock::now().time_since_epoch().count());
                kill(child.load(), SIGINT);
            }
        }
        return reply;
    });
    const auto run = run_cli(endpoints(server), &child);
    const auto took = Clock::now() - Clock::time_point(Clock::duration(interrupted_at.load()));
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_LT(took, 5s); // about 100 ms; the margin is for a busy machine
}

TEST(Cli, BadArgumentsExitWithTwoAndAUsageHint)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        { { "--duration", "4" }, "--duration" },
        { { "--duration", "31" }, "--duration" },
        { { "--duration", "ten" }, "--duration" },
        { { "--duration", "-5" }, "--duration" },
        { { "--speed", "1" }, "--speed" },
        { { "--download-url", " \t " }, "Download and upload URLs are required." },
        { { "--upload-url", "" }, "Download and upload URLs are required." },
        { { "extra" }, "extra" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage: brisklane-cli"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(Cli, HelpAndVersionExitWithZero)
{
    const auto help = run_cli({ "--help" });
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : { "--download-url", "--upload-url", "--duration", "--json", "--progress-json",
             "--no-loaded-latency" })
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const auto version = run_cli({ "--version" });
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("brisklane-cli ", 0), 0u) << version.out;
}

} // namespace
} // namespace brisklane::cli
