#include "support/test_proxy.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace brisklane::cli {
namespace {

using namespace std::chrono_literals;
using test::Loopback;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;
using Clock = std::chrono::steady_clock;

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// This process's environment without proxy settings, which would send the tests' local requests
// elsewhere, followed by `extra` ("NAME=value").
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!lower.ends_with("_proxy")) entries.push_back(std::move(text));
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs `words` (a program found on PATH, then its arguments), collecting both output streams.
// `started` gets the child's id as soon as it runs. A child still running after two minutes is
// killed and the test fails.
Finished run_program(
    std::vector<std::string> words, std::vector<std::string> environment, std::atomic<pid_t>* started)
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

    const auto argv = pointers_to(words);
    const auto envp = pointers_to(environment);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Finished finished;
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << words.front();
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
        ADD_FAILURE() << words.front() << " did not finish in time";
        kill(pid, SIGKILL);
        for (auto& fd : fds)
            if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

// Runs brisklane-cli with `args`; `environment` adds variables ("NAME=value").
Finished run_cli(const std::vector<std::string>& args, std::atomic<pid_t>* started = nullptr,
    const std::vector<std::string>& environment = {})
{
    std::vector<std::string> words { BRISKLANE_CLI_PATH };
    words.insert(words.end(), args.begin(), args.end());
    return run_program(std::move(words), child_environment(environment), started);
}

std::optional<std::uint64_t> bytes_parameter(const std::string& target)
{
    const auto at = target.find("bytes=");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(target.data() + at + 6, target.data() + target.size(), value);
    return value;
}

// A peer that keeps a run short whatever the schedule: the first transfer of each direction is
// answered as `download` and `upload` say (a download with the size asked for), every later one
// with 500, which ends a phase that already has a sample.
TestServer::Handler first_transfers_only(Reply download, Reply upload)
{
    return [download, upload, downloads = std::make_shared<std::atomic<int>>(0),
               uploads = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& request) {
        const std::uint64_t size = bytes_parameter(request.target).value_or(0);
        Reply reply;
        if (request.method == "POST") {
            reply = upload;
            if ((*uploads)++ > 0) reply.status = 500;
        } else if (size > 0) {
            reply = download;
            reply.body_bytes = size;
            if ((*downloads)++ > 0) reply.status = 500;
        }
        return reply;
    };
}

// A whole run in about a second: each first transfer takes a measurable 20 ms.
TestServer::Handler quick_peer()
{
    Reply transfer;
    transfer.head_delay = 20ms;
    return first_transfers_only(transfer, transfer);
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
        { { "--format", "xml" }, "--format" },
        { { "--format", "csv", "--json" }, "--json" },
        { { "-4", "-6" }, "-6" },
        { { "--interface", "nosuch0" }, "--interface nosuch0: no network interface" },
        // An address that is not this machine's, in IPv4 and IPv6 (documentation ranges).
        { { "--interface", "192.0.2.1" }, "--interface 192.0.2.1" },
        { { "--interface", "2001:db8::1" }, "--interface 2001:db8::1" },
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
             "--format", "--csv-header", "prometheus", "-4", "-6", "--interface", "http_proxy", "https_proxy",
             "no_proxy" })
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const auto version = run_cli({ "--version" });
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("brisklane-cli ", 0), 0u) << version.out;
}

// What a consumer of a machine format reads from `text`: Python's csv module for "csv", the
// text exposition format's rules for "prometheus" (read_format.py tells how).
nlohmann::json read_format(const std::string& kind, const std::string& text)
{
    const auto read
        = run_program({ "python3", BRISKLANE_READ_FORMAT_PATH, kind, text }, child_environment({}), nullptr);
    EXPECT_EQ(read.exit_code, 0) << kind << " does not read back: " << read.err << "\n" << text;
    if (read.exit_code != 0) return nullptr;
    return nlohmann::json::parse(read.out);
}

std::chrono::system_clock::time_point from_rfc3339(const std::string& text)
{
    std::tm fields {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    return std::chrono::system_clock::from_time_t(timegm(&fields));
}

// Endpoints whose URLs hold a comma, quotes and a backslash, which every format must carry through.
std::vector<std::string> awkward_endpoints(const TestServer& server)
{
    return { "--download-url", server.url("/__down?note=\"a,b\"\\c"), "--upload-url",
        server.url("/__up?x=1,2"), "--duration", "5" };
}

TEST(CliFormats, EveryFormatReadsBackThroughItsOwnParser)
{
    const auto header = run_cli({ "--csv-header" });
    ASSERT_EQ(header.exit_code, 0);
    ASSERT_EQ(header.out.back(), '\n');
    EXPECT_EQ(read_format("csv", header.out), nlohmann::json::array()); // a header alone: a file without runs

    for (const bool done : { true, false }) {
        TestServer server;
        const auto args = awkward_endpoints(server);
        const std::string download_url = args[1];
        const std::string upload_url = args[3];
        for (const std::string format : { "human", "json", "csv", "prometheus" }) {
            SCOPED_TRACE(format + (done ? " done" : " failed"));
            if (done) {
                server.set_handler(quick_peer());
            } else {
                server.set_handler([](const RecordedRequest&) {
                    Reply reply;
                    reply.status = 404;
                    return reply;
                });
            }
            auto with_format = args;
            with_format.insert(with_format.end(), { "--format", format });
            const auto before = std::chrono::system_clock::now() - 1s;
            const auto run = run_cli(with_format);
            const auto after = std::chrono::system_clock::now() + 1s;
            const auto in_run
                = [&](std::chrono::system_clock::time_point at) { return at >= before && at <= after; };

            if (!done) {
                EXPECT_EQ(run.exit_code, 1);
                EXPECT_EQ(run.err, "Error: Latency check failed: HTTP 404 Not Found\n");
                // Only the metrics file must show a failed run; the other formats print nothing.
                if (format != "prometheus") {
                    EXPECT_EQ(run.out, "");
                    continue;
                }
            } else {
                ASSERT_EQ(run.exit_code, 0) << run.err;
                EXPECT_EQ(run.err, "");
            }

            if (format == "human") {
                EXPECT_NE(run.out.find("Latency:    "), std::string::npos) << run.out;
                EXPECT_NE(run.out.find("Data moved: 0.1 MB down / 0.1 MB up\n"), std::string::npos)
                    << run.out;
            } else if (format == "json") {
                const auto document = nlohmann::ordered_json::parse(run.out);
                std::string keys;
                for (const auto& [key, value] : document.items())
                    keys += (keys.empty() ? "" : ",") + key;
                EXPECT_EQ(keys + "\n", header.out); // the CSV columns are the JSON fields, in order
                EXPECT_TRUE(in_run(from_rfc3339(document.at("timestamp"))));
                EXPECT_EQ(document.at("download_bytes"), 100'000u);
                EXPECT_EQ(document.at("download_url"), download_url);
                EXPECT_EQ(document.at("upload_url"), upload_url);
                // Phases this short take no loaded probe.
                EXPECT_TRUE(document.at("download_loaded_latency_ms").is_null());
            } else if (format == "csv") {
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
                const auto rows = read_format("csv", header.out + run.out);
                ASSERT_EQ(rows.size(), 1u);
                const auto& row = rows[0];
                EXPECT_TRUE(in_run(from_rfc3339(row.at("timestamp"))));
                EXPECT_GT(std::stod(row.at("latency_ms").get<std::string>()), 0.0);
                EXPECT_GT(std::stod(row.at("download_mbps").get<std::string>()), 0.0);
                EXPECT_EQ(row.at("download_bytes"), "100000");
                EXPECT_EQ(row.at("upload_bytes"), "100000");
                EXPECT_EQ(row.at("download_url"), download_url);
                EXPECT_EQ(row.at("upload_url"), upload_url);
                EXPECT_EQ(row.at("duration_secs"), "5");
                EXPECT_EQ(row.at("upload_loaded_jitter_ms"), "");
            } else {
                const auto families = read_format("prometheus", run.out);
                ASSERT_TRUE(families.is_object());
                const nlohmann::json labels
                    = { { "download_url", download_url }, { "upload_url", upload_url } };
                for (const auto& [name, family] : families.items()) {
                    SCOPED_TRACE(name);
                    EXPECT_EQ(name.rfind("brisklane_", 0), 0u);
                    EXPECT_EQ(family.at("type"), "gauge");
                    EXPECT_FALSE(family.at("help").get<std::string>().empty());
                    ASSERT_EQ(family.at("samples").size(), 1u);
                    EXPECT_EQ(family.at("samples")[0].at("labels"), labels);
                }
                const auto value = [&](const char* name) {
                    return families.at(name).at("samples")[0].at("value").get<double>();
                };
                EXPECT_EQ(value("brisklane_last_run_success"), done ? 1.0 : 0.0);
                const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(
                    static_cast<std::int64_t>(value("brisklane_last_run_timestamp_seconds"))));
                EXPECT_TRUE(in_run(started));
                EXPECT_EQ(value("brisklane_phase_duration_seconds"), 5.0);
                if (done) {
                    // Base units: seconds, bits per second, bytes.
                    EXPECT_GT(value("brisklane_latency_seconds"), 0.0);
                    EXPECT_LT(value("brisklane_latency_seconds"), 10.0);
                    EXPECT_GT(value("brisklane_download_bits_per_second"), 1e3);
                    EXPECT_GT(value("brisklane_upload_bits_per_second"), 1e3);
                    EXPECT_EQ(value("brisklane_download_bytes"), 100'000.0);
                    EXPECT_EQ(value("brisklane_upload_bytes"), 100'000.0);
                    EXPECT_TRUE(families.contains("brisklane_jitter_seconds"));
                    EXPECT_FALSE(families.contains("brisklane_download_loaded_latency_seconds"));
                } else {
                    EXPECT_FALSE(families.contains("brisklane_latency_seconds"));
                    EXPECT_FALSE(families.contains("brisklane_download_bits_per_second"));
                }
            }
        }
    }
}

// A peer whose first transfer in each direction lasts about two seconds, long enough for loaded
// probes (none in a phase's first 400 ms, then one at most every 400 ms).
TestServer::Handler slow_peer()
{
    Reply download;
    download.chunk_bytes = 10'000;
    download.chunk_delay = 200ms;
    Reply upload;
    upload.head_delay = 2000ms;
    return first_transfers_only(download, upload);
}

TEST(CliFormats, LoadedLatencyGoesIntoTheMachineFormatsInTheirUnits)
{
    TestServer server;
    // CSV takes its cells from the same values as JSON; two runs of this length are enough.
    for (const std::string format : { "json", "prometheus" }) {
        SCOPED_TRACE(format);
        server.set_handler(slow_peer());
        auto args = endpoints(server);
        args.insert(args.end(), { "--format", format });
        const auto run = run_cli(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const std::string direction : { "download", "upload" }) {
            SCOPED_TRACE(direction);
            double latency_ms = 0.0;
            if (format == "json") {
                const auto document = nlohmann::json::parse(run.out);
                latency_ms = document.at(direction + "_loaded_latency_ms").get<double>();
                EXPECT_TRUE(document.at(direction + "_loaded_jitter_ms").is_number());
            } else {
                const auto families = read_format("prometheus", run.out);
                const auto metric = "brisklane_" + direction + "_loaded_latency_seconds";
                ASSERT_TRUE(families.contains(metric)) << run.out;
                latency_ms = families.at(metric).at("samples")[0].at("value").get<double>() * 1000.0;
                EXPECT_TRUE(families.contains("brisklane_" + direction + "_loaded_jitter_seconds"));
            }
            // Probes answered at once on loopback: well under the 200 ms a body chunk waits.
            EXPECT_GT(latency_ms, 0.0);
            EXPECT_LT(latency_ms, 200.0);
        }
    }
}

// A server on localhost's IPv4 or IPv6 address alone: the run reaches it only with the option of its
// family, and with a source address of that family. libcurl resolves "localhost" to both
// loopback addresses itself, whatever the hosts file says.
TEST(CliNetwork, IpVersionAndSourceAddressChooseTheLoopbackTheRunReaches)
{
    struct Case {
        Loopback server;
        std::vector<std::string> options;
        bool reaches;
    };
    const Case cases[] = {
        { Loopback::V4, { "-4" }, true },
        { Loopback::V4, { "-6" }, false },
        { Loopback::V4, { "--interface", "lo" }, true },
        { Loopback::V4, { "--interface", "127.0.0.1" }, true },
        { Loopback::V6, { "-6" }, true },
        { Loopback::V6, { "-4" }, false },
        { Loopback::V6, { "-6", "--interface", "::1" }, true },
        { Loopback::V6, { "--interface", "127.0.0.1" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.server == Loopback::V4 ? "server on 127.0.0.1, " : "server on ::1, ")
            + c.options.front() + (c.options.size() > 1 ? " " + c.options[1] : ""));
        std::optional<TestServer> server;
        try {
            server.emplace(c.server);
        } catch (const std::exception& error) {
            if (std::getenv("CI") != nullptr) FAIL() << "no IPv6 loopback: " << error.what();
            GTEST_SKIP() << "no IPv6 loopback: " << error.what();
        }
        server->set_handler(quick_peer());
        const std::string base = "http://localhost:" + std::to_string(server->port());
        std::vector<std::string> args { "--download-url", base + "/__down", "--upload-url", base + "/__up",
            "--duration", "5", "--format", "json" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = run_cli(args);
        if (c.reaches) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_FALSE(server->requests().empty());
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(
                run.err.rfind("Error: Latency check failed: error sending request for url (" + base, 0), 0u)
                << run.err;
            EXPECT_TRUE(server->requests().empty());
        }
    }
}

TEST(CliNetwork, ProxyVariablesAreHonoured)
{
    TestServer server;
    {
        SCOPED_TRACE("http_proxy");
        server.set_handler(quick_peer());
        const test::TestProxy proxy;
        const auto run = run_cli(endpoints(server), nullptr, { "http_proxy=" + proxy.url() });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto lines = proxy.request_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("GET " + server.url("/__down?bytes=0&cb="), 0), 0u) << lines.front();
    }
    {
        SCOPED_TRACE("no_proxy");
        server.set_handler(quick_peer());
        const test::TestProxy proxy;
        const auto run
            = run_cli(endpoints(server), nullptr, { "http_proxy=" + proxy.url(), "no_proxy=127.0.0.1" });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(proxy.request_lines().empty());
    }
    {
        SCOPED_TRACE("https_proxy");
        const test::SelfSignedTlsServer tls;
        if (!tls.available()) {
            if (std::getenv("CI") != nullptr) FAIL() << tls.problem();
            GTEST_SKIP() << tls.problem();
        }
        const test::TestProxy proxy;
        const auto run
            = run_cli({ "--download-url", tls.url(), "--upload-url", tls.url(), "--duration", "5" }, nullptr,
                { "https_proxy=" + proxy.url() });
        // The tunnel reaches the server; its certificate is then refused as it would be directly.
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = proxy.request_lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string tls_authority = tls.url().substr(std::string("https://").size());
        EXPECT_EQ(lines.front(), "CONNECT " + tls_authority.substr(0, tls_authority.find('/')) + " HTTP/1.1");
    }
}
} // namespace
} // namespace brisklane::cli
