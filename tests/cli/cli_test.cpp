/*
 * Runs the built command-line program as a child process against loopback servers and checks its
 * exit code, its two output streams and the requests it makes. Most tests install a handler on a
 * TestServer that turns each request into a Reply; quick_peer is the usual one, and others wrap it
 * to add delays, refusals or documents. Output goes through read_format and reported, so that one
 * test can compare every format. Interrupt tests share the child's process id with a handler or a
 * terminal callback. Expected codes are 0 for success, 1 for a failed run, 2 for refused arguments
 * and 130 after Ctrl-C.
 */
#include "engine/run/download_phase.hpp"
#include "engine/run/upload_phase.hpp"
#include "support/program_run.hpp"
#include "support/test_proxy.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <poll.h>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brisklane::cli {
namespace {

using namespace std::chrono_literals;
using test::Loopback;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;
using Clock = std::chrono::steady_clock;

using test::Finished;

// Runs brisklane-cli with `args`; `environment` adds variables ("NAME=value").
Finished run_cli(const std::vector<std::string>& args, std::atomic<pid_t>* started = nullptr,
    const std::vector<std::string>& environment = {})
{
    // A test that has to signal the program passes an atomic for `started` and reads the process
    // id from it while this call is still blocking, as InterruptOnBody does.
    return test::run_program(BRISKLANE_CLI_PATH, args, started, std::chrono::seconds(120), environment);
}

// What a consumer of a machine format reads from `text`: Python's csv module for "csv", the
// text exposition format's rules for "prometheus" (read_format.py tells how).
nlohmann::json read_format(const std::string& kind, const std::string& text)
{
    // env looks python3 up in the PATH, so the interpreter may be installed anywhere.
    const auto read
        = test::run_program("/usr/bin/env", { "python3", BRISKLANE_READ_FORMAT_PATH, kind, text });
    EXPECT_EQ(read.exit_code, 0) << kind << " does not read back: " << read.err << "\n" << text;
    // The failure is already recorded, and a null value lets the caller go on: it contains no key
    // and has size 0.
    if (read.exit_code != 0) return nullptr;
    return nlohmann::json::parse(read.out);
}

// Reads the number after the first "bytes=" and stops at the first character that is no digit:
// "/__down?bytes=100000&cb=7" gives 100000. A target without the parameter gives nullopt, which
// differs from the 0 of a latency probe.
std::optional<std::uint64_t> bytes_parameter(const std::string& target)
{
    const auto at = target.find("bytes=");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    // 6 is the length of "bytes=". When no digit follows, from_chars leaves the value at 0.
    std::from_chars(target.data() + at + 6, target.data() + target.size(), value);
    return value;
}

// A peer that keeps a whole run to about a second whatever the schedule: the first transfer of
// each direction takes a measurable 20 ms, every later one is answered 500, which ends a phase
// that already has a sample.
TestServer::Handler quick_peer()
{
    // The counters sit behind shared pointers so that copies of the handler count together. Every
    // call of quick_peer starts a new pair, so a server that is to serve another run needs a new
    // handler.
    return [downloads = std::make_shared<std::atomic<int>>(0),
               uploads = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& request) {
        Reply reply;
        // A latency probe asks for 0 bytes, takes neither branch below and gets the default reply
        // at once.
        const std::uint64_t size = bytes_parameter(request.target).value_or(0);
        if (request.method == "POST") {
            // The increment yields the old count: the first upload sees 0 and keeps the default
            // status, the second sees 1 and gets 500. That leaves exactly one whole transfer in
            // each direction, which is where the totals of 100,000 bytes in the tests come from.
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
    // The flag is set by the first transfer and never cleared, so every later probe counts as
    // loaded. The probe counter belongs to the caller, who compares it with what the program
    // reports.
    return [quick = quick_peer(), downloading = std::make_shared<std::atomic<bool>>(false), loaded_probes](
               const RecordedRequest& request) {
        Reply reply = quick(request);
        const bool transfer = request.method == "POST" || bytes_parameter(request.target).value_or(0) > 0;
        // exchange returns the old value, so one transfer alone is slowed down. Its 100,000 bytes
        // in pieces of 5,000 make 20 pieces, and at 110 ms each they take about 2.2 seconds.
        if (transfer && !downloading->exchange(true)) {
            reply.head_delay = 0ms;
            reply.chunk_bytes = 5'000;
            reply.chunk_delay = 110ms;
        } else if (!transfer && *downloading) {
            ++*loaded_probes;
            // This delay is the floor for the reported figure: the tests expect at least 30 ms, or
            // 0.030 seconds.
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
    // Times and rates must be written as decimals even when they happen to be whole, so a consumer
    // sees one type for each field.
    for (const char* field : { "latency_ms", "jitter_ms", "download_mbps", "upload_mbps" })
        EXPECT_TRUE(document.at(field).is_number_float()) << field;
    // One transfer of 100,000 bytes succeeds in each direction; the next is answered 500 and adds
    // nothing to the total.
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
    // Progress goes to standard error and the results to standard output, so one run can check
    // both.
    args.emplace_back("--progress-json");
    const auto run = run_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Latency:         ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(" ms\nJitter:          "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" Mbps\nUpload:          "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Data moved:      0.1 MB down / 0.1 MB up\n"), std::string::npos) << run.out;

    // Progress as JSON lines on standard error, the last of each phase with its totals.
    std::optional<nlohmann::json> last_upload;
    std::size_t lines = 0;
    // Each round takes one line. Text after the last newline fails the assertion, and a line that
    // is not JSON makes parse throw, which fails the test as well.
    for (std::size_t start = 0; start < run.err.size();) {
        const auto end = run.err.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const auto line = nlohmann::json::parse(run.err.substr(start, end - start));
        ++lines;
        // Overwritten by each upload line, so after the loop it holds the last one, with the
        // phase's totals.
        if (line.at("phase") == "Upload") last_upload = line;
        start = end + 1;
    }
    EXPECT_GE(lines, 2u);
    ASSERT_TRUE(last_upload);
    EXPECT_EQ(last_upload->at("bytes").get<std::uint64_t>(), 100'000u);
    // The run opens with a latency probe of no bytes. Its target also shows that the white space
    // around the URL was cut off before use.
    EXPECT_EQ(server.requests().front().target.rfind("/__down?bytes=0&cb=", 0), 0u);
}

TEST(Cli, HumanOutputAlignsEveryValueInOneColumn)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool refuse_uploads;
        std::size_t lines;
    };
    const Case cases[] = {
        // A completed run ends with the line that says how to see the link under full load.
        { "completed", {}, false, 7 },
        { "completed, probes off", { "--no-loaded-latency" }, false, 6 },
        { "failed upload", {}, true, 5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        // The handler refers to the loop's case, which outlives the server made in the same round.
        server.set_handler([quick = quick_peer(), &c](const RecordedRequest& request) {
            Reply reply = quick(request);
            // Replaces whatever status the quick peer chose. With the very first upload refused,
            // the phase has no sample to fall back on and the run fails.
            if (c.refuse_uploads && request.method == "POST") reply.status = 404;
            return reply;
        });
        auto args = endpoints(server);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_cli(args);
        EXPECT_EQ(run.exit_code, c.refuse_uploads ? 1 : 0) << run.err;
        // One column for every run, one past the longest label, "Working latency:".
        std::size_t lines = 0;
        // When the last line has no newline, find returns npos; substr then takes the rest and the
        // step at the bottom moves to the end of the text.
        for (std::size_t start = 0; start < run.out.size(); ++lines) {
            const auto end = run.out.find('\n', start);
            const auto line = run.out.substr(start, end - start);
            SCOPED_TRACE(line);
            const auto colon = line.find(':');
            ASSERT_NE(colon, std::string::npos);
            // Columns count from zero: the longest label fills 0 to 15, a space stands at 16 and
            // the value begins at 17.
            EXPECT_EQ(line.find_first_not_of(' ', colon + 1), 17u);
            start = end == std::string::npos ? run.out.size() : end + 1;
        }
        EXPECT_EQ(lines, c.lines) << run.out;
    }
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
        { "prometheus", { "--format", "prometheus" } },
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
        // The peer's own count is the evidence: no probe may arrive during the transfers when they
        // are turned off, and at least one must when they are on.
        EXPECT_EQ(*loaded_probes == 0, off);
        if (std::ranges::count(c.args, "prometheus") > 0) {
            // In seconds, and left out when there is no figure.
            const auto families = read_format("prometheus", run.out);
            EXPECT_FALSE(families.contains("brisklane_upload_loaded_latency_seconds"));
            ASSERT_TRUE(families.contains("brisklane_download_loaded_latency_seconds")) << run.out;
            EXPECT_TRUE(families.contains("brisklane_download_loaded_jitter_seconds"));
            const auto seconds
                = families.at("brisklane_download_loaded_latency_seconds").at("samples")[0].at("value");
            // The peer holds every loaded probe for 30 ms, hence the lower bound. The upper bound
            // catches a figure written in milliseconds, since 30 would be far above 1.
            EXPECT_GE(seconds.get<double>(), 0.030);
            EXPECT_LT(seconds.get<double>(), 1.0);
            continue;
        }
        if (std::ranges::count(c.args, "--json") == 0) {
            const auto at = run.out.find("Loaded latency: ");
            if (off) {
                EXPECT_EQ(at, std::string::npos) << run.out;
                continue;
            }
            // After the jitter line; the upload phase was too short for probes.
            ASSERT_NE(at, std::string::npos) << run.out;
            // find returns npos when the jitter line is absent, which is larger than any position,
            // so this also fails if that line is missing.
            EXPECT_LT(run.out.find("Jitter:"), at);
            const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
            const auto ms = line.find(" ms down / n/a up (one connection)");
            ASSERT_NE(ms, std::string::npos) << line;
            // The match has to reach the end of the line, so nothing may follow the remark about
            // one connection.
            EXPECT_EQ(ms + std::string_view(" ms down / n/a up (one connection)").size(), line.size())
                << line;
            // stoi reads the leading digits and stops at the space: "34 ms down" gives 34.
            EXPECT_GE(std::stoi(line.substr(std::string_view("Loaded latency:  ").size())), 30) << line;
            continue;
        }
        const auto document = nlohmann::json::parse(run.out);
        // The upload ends after a transfer of about 20 ms, too soon for a probe, so its figures
        // are null with probes on or off.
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
    // Even the first latency probe gets 404, so no stage finishes and there is nothing to print on
    // standard output.
    const auto run = run_cli(endpoints(server));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: Latency check failed: HTTP 404 Not Found\n");
    EXPECT_EQ(run.out, "");
}

// The figures a run reports in `format` ("human" or a machine format), as name and text, with
// "error" for the failure; each format read the way its consumers read it.
std::map<std::string, std::string> reported(const std::string& format, const std::string& out)
{
    std::map<std::string, std::string> figures;
    if (format == "human") {
        // The label before the colon becomes the name and the text after the padding the value.
        // Lines without a colon are passed over, so the hints that some runs print do no harm.
        for (std::size_t start = 0; start < out.size();) {
            const auto end = out.find('\n', start);
            const auto line = out.substr(start, end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                const auto value = line.find_first_not_of(' ', colon + 1);
                figures[line.substr(0, colon)] = line.substr(value);
            }
            start = end == std::string::npos ? out.size() : end + 1;
        }
    } else if (format == "json") {
        const auto document = nlohmann::json::parse(out);
        // Null fields are left out, so that contains() means "has a figure" in every format.
        // Strings are taken bare, because dump() would put quotes around them.
        for (const auto& [key, value] : document.items())
            if (!value.is_null()) figures[key] = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (format == "csv") {
        // A run writes its row without column names, so the header comes from a separate call and
        // is put in front before the text is read.
        const auto header = run_cli({ "--csv-header" });
        const auto rows = read_format("csv", header.out + out);
        if (rows.size() != 1) return figures;
        // An empty cell is how CSV says that there is no figure, so it is dropped like a null in
        // JSON.
        for (const auto& [key, value] : rows[0].items())
            if (!value.get<std::string>().empty()) figures[key] = value.get<std::string>();
    } else {
        const auto families = read_format("prometheus", out);
        for (const auto& [name, family] : families.items()) {
            const auto& sample = family.at("samples")[0];
            // The number goes through double and back to text, so a sample of 0 becomes "0.0";
            // callers have to compare with that spelling.
            figures[name] = nlohmann::json(sample.at("value").get<double>()).dump();
            // A metric's value is a number, so the failure text travels in a label. It is copied
            // under "error", the name it has in the other machine formats.
            if (sample.at("labels").contains("error")) figures["error"] = sample.at("labels").at("error");
        }
    }
    return figures;
}

// The names under which each format reports the latency, the download and the upload rates.
struct FigureNames {
    std::string format;
    std::string latency;
    std::string download;
    std::string upload;
};
// Both tests on partial results walk this table, so a new format is covered by adding a row here
// and a branch in reported().
const FigureNames figure_names[] = {
    { "human", "Latency", "Download", "Upload" },
    { "json", "latency_ms", "download_mbps", "upload_mbps" },
    { "csv", "latency_ms", "download_mbps", "upload_mbps" },
    { "prometheus", "brisklane_latency_seconds", "brisklane_download_bits_per_second",
        "brisklane_upload_bits_per_second" },
};

TEST(Cli, AFailedRunReportsTheStagesThatFinishedAndTheFailure)
{
    for (const auto& names : figure_names) {
        SCOPED_TRACE(names.format);
        TestServer server;
        // Every upload is refused, after a latency measurement and a download that went well.
        server.set_handler([quick = quick_peer()](const RecordedRequest& request) {
            // Latency probes and the first download pass through the quick peer untouched; the
            // refusal reaches nothing but the POST requests.
            Reply reply = quick(request);
            if (request.method == "POST") reply.status = 404;
            return reply;
        });
        auto args = endpoints(server);
        args.insert(args.end(), { "--format", names.format });
        const auto run = run_cli(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "Error: Upload failed: HTTP 404 Not Found\n");
        const auto figures = reported(names.format, run.out);
        EXPECT_TRUE(figures.contains(names.latency)) << run.out;
        EXPECT_TRUE(figures.contains(names.download)) << run.out;
        EXPECT_FALSE(figures.contains(names.upload)) << run.out;
        // The human form names the failure on standard error and shows no upload amount. The
        // machine formats also carry it in the output, without the "Error: " in front.
        if (names.format == "human") {
            EXPECT_TRUE(run.out.ends_with("Data moved:      0.1 MB down\n")) << run.out;
        } else {
            ASSERT_TRUE(figures.contains("error")) << run.out;
            EXPECT_EQ(figures.at("error"), "Upload failed: HTTP 404 Not Found");
        }
        if (names.format == "prometheus") {
            EXPECT_EQ(figures.at("brisklane_last_run_success"), "0.0");
        }
    }
}

// Sends Ctrl-C to the program under test when the first request for more than `fewest` bytes
// arrives, and streams that body slowly and for ever.
struct InterruptOnBody {
    // The test passes this to run_cli as `started`; the handler reads it on the server's side when
    // the moment to interrupt comes.
    std::atomic<pid_t> child { -1 };
    // Claimed by the first request that qualifies, so further bodies do not send a second Ctrl-C.
    std::atomic<bool> interrupted { false };
    // The clock's raw tick count, because the handler stores it and the test reads it from another
    // thread.
    std::atomic<Clock::rep> interrupted_at { 0 };

    // The handler keeps a pointer to this object, so the object has to stay in place while
    // requests can arrive. Requests for `fewest` bytes or less get an ordinary reply: with 1, a
    // one-byte probe passes and a request for 100,000 bytes triggers the interrupt.
    void install(TestServer& server, std::uint64_t fewest)
    {
        server.set_handler([this, fewest](const RecordedRequest& request) {
            Reply reply;
            if (bytes_parameter(request.target).value_or(0) > fewest) {
                // Each such body goes on for ever, not just the first, so the run cannot finish by
                // itself and has to be ended by the signal.
                reply.endless = true;
                reply.chunk_delay = 10ms;
                if (!interrupted.exchange(true)) {
                    // The time is stored before the signal is sent, so that since() covers the
                    // whole reaction of the program.
                    interrupted_at.store(Clock::now().time_since_epoch().count());
                    kill(child.load(), SIGINT);
                }
            }
            return reply;
        });
    }

    // The time since Ctrl-C was sent.
    Clock::duration since() const
    {
        // If no interrupt was sent, the count is still 0 and the result is the clock's whole
        // running time, so tests check `interrupted` as well.
        return Clock::now() - Clock::time_point(Clock::duration(interrupted_at.load()));
    }
};

TEST(Cli, InterruptReportsTheStagesThatFinishedAndExitsWith130)
{
    for (const auto& names : figure_names) {
        SCOPED_TRACE(names.format);
        TestServer server;
        InterruptOnBody interrupt;
        // Ctrl-C arrives while the first download body is still streaming.
        interrupt.install(server, 0);
        auto args = endpoints(server);
        args.insert(args.end(), { "--format", names.format });
        const auto run = run_cli(args, &interrupt.child);
        // Taken directly after the run returns, because reading the output below starts further
        // programs for some formats and would add their time.
        const auto took = interrupt.since();
        EXPECT_TRUE(interrupt.interrupted.load());
        EXPECT_EQ(run.exit_code, 130) << run.err;
        EXPECT_LT(took, 5s); // about 100 ms; the margin is for a busy machine
        EXPECT_EQ(run.err, "");
        // The latency was measured before the download began, so it is the one finished stage. The
        // download was cut off, and its partial rate must not be reported.
        const auto figures = reported(names.format, run.out);
        EXPECT_TRUE(figures.contains(names.latency)) << run.out;
        EXPECT_FALSE(figures.contains(names.download)) << run.out;
        if (names.format != "human") {
            ASSERT_TRUE(figures.contains("error")) << run.out;
            EXPECT_EQ(figures.at("error"), "Cancelled");
        }
    }
}

TEST(Cli, InterruptOnATerminalEndsTheProgressLineFirst)
{
    TestServer server;
    // The body never ends, so the progress line is bound to appear. The signal waits for that line
    // here, which is why InterruptOnBody would come too early.
    server.set_handler([](const RecordedRequest& request) {
        Reply reply;
        if (bytes_parameter(request.target).value_or(0) > 0) {
            reply.endless = true;
            reply.chunk_delay = 10ms;
        }
        return reply;
    });
    // Ctrl-C once the live progress line is on the terminal.
    bool interrupted = false;
    const auto run = test::run_program_on_terminal(
        BRISKLANE_CLI_PATH, endpoints(server), [&interrupted](pid_t child, const Finished& so_far) {
            // The callback is given what the program has written so far, and the flag keeps it
            // from sending Ctrl-C again while the same text is still there.
            if (!interrupted && so_far.err.find("\rDownload  ") != std::string::npos) {
                interrupted = true;
                kill(child, SIGINT);
            }
        });
    ASSERT_TRUE(interrupted) << run.err;
    EXPECT_EQ(run.exit_code, 130) << run.err;
    // The progress line stays as it was, ended, and the status follows on a line of its own.
    const auto cancelling = run.err.find("Cancelling...\n");
    ASSERT_NE(cancelling, std::string::npos) << run.err;
    const auto before = run.err.substr(0, cancelling);
    // The live line closes with the terminal's erase-to-end-of-line sequence. The newline after it
    // moves the cursor on, so the status does not overwrite the last figures.
    EXPECT_TRUE(before.ends_with(" s\033[K\n")) << before;
    const auto line_start = before.rfind('\r');
    ASSERT_NE(line_start, std::string::npos) << before;
    // Eleven characters: the carriage return, the eight letters of "Download" and two spaces. The
    // last carriage return marks where the live line was drawn for the last time.
    EXPECT_EQ(before.substr(line_start, 11), "\rDownload  ") << before;
    EXPECT_NE(run.out.find("Latency:"), std::string::npos) << run.out;
}

TEST(Cli, BadArgumentsExitWithTwoAndAUsageHint)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // 4 and 31 are the nearest values outside the range, and -5 must be read as a value, not as an
    // option. Where two output formats or two address families exclude each other, the message has
    // to name the one given second.
    const Case cases[] = {
        { { "--duration", "4" }, "--duration: SECONDS must be a whole number from 5 to 30, not 4" },
        { { "-t", "31" }, "--duration: SECONDS must be a whole number from 5 to 30, not 31" },
        { { "--duration", "ten" }, "--duration: SECONDS must be a whole number from 5 to 30, not ten" },
        { { "--duration", "-5" }, "--duration: SECONDS must be a whole number from 5 to 30, not -5" },
        { { "--duration" }, "--duration: 1 required SECONDS missing" },
        { { "--speed", "1" }, "--speed" },
        { { "--download-url", " \t " }, "Download and upload URLs are required." },
        { { "--upload-url", "" }, "Download and upload URLs are required." },
        { { "extra" }, "extra" },
        { { "--format", "xml" }, "--format: FORMAT must be human, json, csv or prometheus, not xml" },
        { { "--format", "csv", "--json" }, "--json" },
        { { "--csv", "--prometheus" }, "--prometheus" },
        { { "--json", "--csv" }, "--csv" },
        // A time limit for a stage that does not run.
        { { "--responsiveness-time", "5" },
            "--responsiveness-time needs --responsiveness or --responsiveness-only" },
        { { "-4", "-6" }, "-6" },
        { { "--config-url", "http://127.0.0.1/d", "-u", "http://127.0.0.1/__up" }, "excludes" },
        { { "--interface", "nosuch0" }, "--interface nosuch0: no network interface" },
        // An address that is not this machine's, in IPv4 and IPv6 (documentation ranges).
        { { "--interface", "192.0.2.1" }, "--interface 192.0.2.1" },
        { { "--interface", "2001:db8::1" }, "--interface 2001:db8::1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 2);
        // The expected text is searched for, not compared whole, since the message may hold more
        // than the part that matters here. The usage hint has to be there in every case.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage: brisklane-cli"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(Cli, AUrlThatCannotBeARequestUrlIsRefusedBeforeAnyRequest)
{
    TestServer server;
    server.set_handler(quick_peer());
    const std::string port = std::to_string(server.port());
    const std::string down = server.url("/__down");
    const std::string up = server.url("/__up");
    struct Case {
        std::string download_url;
        std::string upload_url;
        std::vector<std::string> options;
        std::string says;
    };
    // Each row has one bad URL or one that contradicts an option, and the message must name the
    // option it came from. The rows cover a missing or foreign scheme, a single slash, an empty
    // host with and without a port or user, a space in the host, an unclosed bracket and a port
    // above 65535.
    const Case cases[] = {
        { "127.0.0.1:" + port + "/__down", up, {}, "--download-url: missing http:// or https://" },
        { "not a url", up, {}, "--download-url: missing http:// or https://" },
        { down, "http:/127.0.0.1/__up", {}, "--upload-url: missing http:// or https://" },
        { down, "ftp://127.0.0.1:" + port + "/__up", {}, "--upload-url: ftp:// is not http:// or https://" },
        { "http:///__down", up, {}, "--download-url: no host name" },
        { "http://:" + port + "/__down", up, {}, "--download-url: no host name" },
        { down, "https://user@/__up", {}, "--upload-url: no host name" },
        { "http://exa mple.com/__down", up, {}, "--download-url: the host name is not valid" },
        { "http://[::1/__down", up, {}, "--download-url: the IPv6 address is not valid" },
        { down, "http://127.0.0.1:99999/__up", {}, "--upload-url: the port is not a number from 0 to 65535" },
        { "http://[::1]:" + port + "/__down", up, { "-4" },
            "--download-url: [::1] is an IPv6 address, and -4 allows IPv4 only" },
        // libcurl's reading of the address is the one named.
        { "http://[::1]:" + port + "/__down", "http://127.1:" + port + "/__up", { "-6" },
            "--upload-url: 127.0.0.1 is an IPv4 address, and -6 allows IPv6 only" },
    };
    const auto args_for = [](const std::string& download_url, const std::string& upload_url,
                              const std::vector<std::string>& options) {
        std::vector<std::string> args { "--download-url", download_url, "--upload-url", upload_url,
            "--duration", "5" };
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const auto run = run_cli(args_for(c.download_url, c.upload_url, c.options));
        EXPECT_EQ(run.exit_code, 2);
        // The whole text is compared, so there is one line and no usage hint, unlike for arguments
        // that the parser refuses.
        EXPECT_EQ(run.err, "Error: " + c.says + "\n");
        EXPECT_EQ(run.out, "");
    }
    // Has to stand before the good run below, which does send requests to this server.
    EXPECT_TRUE(server.requests().empty());

    // The scheme's case does not matter, and an address literal of the chosen family passes.
    const auto run = run_cli(args_for("HTTP://127.0.0.1:" + port + "/__down", up, { "-4", "--json" }));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(Cli, ConfigUrlTakesTheEndpointsFromADiscoveryDocument)
{
    TestServer server;
    const std::string port = std::to_string(server.port());
    // Builds the JSON text of a discovery document from the two URLs that a case varies.
    const auto document = [](const std::string& large, const std::string& upload) {
        return nlohmann::json {
            { "version", 1 },
            { "urls",
                { { "large_download_url", large }, { "small_download_url", large + "?bytes=1" },
                    { "upload_url", upload } } }
        }.dump();
    };
    // Maps a request target to the document served there. In "/two-hosts" both URLs lead to this
    // machine, but their host names differ, and that is what the program objects to.
    const std::map<std::string, std::string> documents {
        { "/good", document(server.url("/__down?bytes=10000000000"), server.url("/__up")) },
        { "/two-hosts", document(server.url("/__down"), "http://localhost:" + port + "/__up") },
        { "/v6", document("http://[::1]:" + port + "/__down", "http://[::1]:" + port + "/__up") },
    };
    server.set_handler([quick = quick_peer(), documents](const RecordedRequest& request) {
        Reply reply;
        if (request.target == "/missing") {
            reply.status = 404;
            return reply;
        }
        // Every target that is not a document goes to the quick peer, so one server hands out the
        // URLs and also takes the measurement.
        const auto found = documents.find(request.target);
        if (found == documents.end()) return quick(request);
        reply.body = found->second;
        return reply;
    });

    const auto run = run_cli({ "--config-url", server.url("/good"), "-t", "5", "--json" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto results = nlohmann::json::parse(run.out);
    EXPECT_EQ(results.at("download_url"), server.url("/__down?bytes=10000000000"));
    EXPECT_EQ(results.at("upload_url"), server.url("/__up"));
    std::size_t transfers = 0;
    // Probes of 0 bytes are left out of the count, so a positive number means that real transfers
    // ran.
    for (const auto& request : server.requests())
        if (request.method == "POST" || bytes_parameter(request.target).value_or(0) > 0) ++transfers;
    EXPECT_GT(transfers, 0u) << "the run measured against the URLs it read";

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    // A document that cannot be fetched or used ends with 1. A scheme or an address family that
    // does not fit the options ends with 2, even for "/v6", where the conflict shows only after
    // the document was read.
    const Case cases[] = {
        { { "--config-url", server.url("/missing") }, 1,
            "Error: Discovery document failed: HTTP 404 Not Found\n" },
        { { "--config-url", server.url("/two-hosts") }, 1,
            "Error: The discovery document names more than one host: 127.0.0.1 and localhost.\n" },
        { { "--config-url", "ftp://127.0.0.1:" + port + "/good" }, 2,
            "Error: --config-url: ftp:// is not http:// or https://\n" },
        { { "--config-url", server.url("/v6"), "-4" }, 2,
            "Error: --config-url: large_download_url: [::1] is an IPv6 address, and -4 allows IPv4 only\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The server's record grows over all the runs, so each case looks at the difference: 0
        // when the URL itself is refused, 1 when the document was fetched.
        const auto asked_before = server.requests().size();
        auto args = c.args;
        args.insert(args.end(), { "-t", "5", "--json" });
        const auto failed = run_cli(args);
        EXPECT_EQ(failed.exit_code, c.exit_code);
        EXPECT_EQ(failed.err, c.err);
        EXPECT_EQ(failed.out, "");
        EXPECT_LE(server.requests().size() - asked_before, 1u) << "nothing but the document was asked for";
    }
}

TEST(Cli, HelpAndVersionExitWithZero)
{
    const auto help = run_cli({ "--help" });
    EXPECT_EQ(help.exit_code, 0);
    // Environment variables and format names are in the list next to the options, because the help
    // text is where users learn of them.
    for (const char* option : { "--download-url", "--upload-url", "--duration", "--json", "--progress-json",
             "--no-loaded-latency", "--format", "--csv-header", "prometheus", "-4", "-6", "--interface",
             "http_proxy", "https_proxy", "no_proxy" })
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (const char* flag : { "--version", "-V" }) {
        const auto version = run_cli({ flag });
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out.rfind("brisklane-cli ", 0), 0u) << version.out;
    }
}

// Both programs' --help reads like their man pages: each option with a short meta-variable and its
// default, and nothing of the parser's own.
TEST(Cli, HelpShowsMetaVariablesAndDefaultsAndNoParserInternals)
{
    struct Case {
        std::string program;
        std::vector<std::string> entries; // the start of an option's line, then its end
    };
    // An entry that begins with two spaces and an option also ends with two, the gap before the
    // description. The entries are searched for in the squeezed text below, so they do not depend
    // on the width of the column.
    const Case cases[] = {
        { BRISKLANE_CLI_PATH,
            { "  -d, --download-url URL  ", "  -u, --upload-url URL  ",
                "  -t, --duration SECONDS  length of each transfer phase, 5 to 30 (default 10)\n",
                "  --format FORMAT  ", "(default human)\n", "  --interface NAME|ADDRESS  ", "  -h, --help  ",
                "  -V, --version  ",
                "  --responsiveness-time SECONDS\n  time limit of each direction of the responsiveness "
                "test, 1 to 60\n  (default 12)\n",
                "  --cacert FILE  ", "  --csv  short for --format csv\n",
                "  --prometheus  short for --format prometheus\n" } },
        { BRISKLANE_SERVER_PATH,
            { "  --listen ADDR:PORT  ", "(default every IPv4 and IPv6 address, port 8080)\n",
                "  --max-bytes N  ", "(default 10000000000)\n", "  --max-rate MBIT  ", "(default no limit)\n",
                "  -h, --help  ", "  -V, --version  " } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto help = test::run_program(c.program, { "--help" });
        EXPECT_EQ(help.exit_code, 0);
        // Column runs of spaces are the layout's, not the text's: one space stands for any run.
        std::string text;
        // Drops a space when the text already ends in two. Longer runs shrink to two and single
        // spaces stay: "--help" with nine spaces after it is left with two.
        for (const char ch : help.out)
            if (ch != ' ' || text.size() < 2 || text.back() != ' ' || text[text.size() - 2] != ' ')
                text += ch;
        for (const auto& entry : c.entries)
            EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << help.out;
        // Every description, and every line it goes on over, starts in one column; names wider
        // than that stand on a line of their own.
        const std::string options = help.out.substr(help.out.find("Options:\n"));
        // The option list ends at the first blank line, so later sections of the help are not
        // measured.
        std::istringstream lines(options.substr(0, options.find("\n\n")));
        std::vector<std::size_t> starts;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  ", 0) != 0) continue; // the section's title
            // On an option's line the description follows the first double space after the names;
            // the search starts at 2 to get past the indent. A line that continues a description
            // has no names, so its first character that is not a space counts.
            const auto gap = line.rfind("  -", 0) == 0 ? line.find("  ", 2) : 0;
            if (gap == std::string::npos) continue; // names alone
            SCOPED_TRACE(line);
            // Records the column where the description's text begins.
            starts.push_back(line.find_first_not_of(' ', gap));
        }
        // Guards against passing with nothing compared, for instance when the section is laid out
        // in a way that the loop does not recognise.
        ASSERT_GT(starts.size(), 5u);
        for (const auto start : starts)
            EXPECT_EQ(start, starts.front());
        // Traces of the parser's own style: its type names, its range and exclusion notes and its
        // default marks. None may show anywhere in the help, and that is why "=" alone is
        // forbidden.
        for (const char* internal :
            { "UINT", "TEXT", "FLOAT", "INT ", "Excludes", ":{", " - 30]", "=", "REQUIRED" })
            EXPECT_EQ(help.out.find(internal), std::string::npos) << internal << "\n" << help.out;
        const auto version = test::run_program(c.program, { "-V" });
        EXPECT_EQ(version.exit_code, 0);
    }
}

TEST(Cli, ShortFormsSetTheUrlsAndTheDuration)
{
    TestServer server;
    server.set_handler(quick_peer());
    // 7 is neither the default of 10 nor the 5 of the other tests, so finding it in the output
    // proves that -t was read.
    const auto run = run_cli({ "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "7", "--json" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document.at("download_url"), server.url("/__down"));
    EXPECT_EQ(document.at("upload_url"), server.url("/__up"));
    EXPECT_EQ(document.at("duration_secs").get<std::uint64_t>(), 7u);
}

// The head of one request as it passed on the wire.
struct WireRequest {
    std::string method;
    std::string target;
    // Stays 0 when the request has no such header, as for a GET.
    std::uint64_t content_length = 0;
};

// A TCP relay on 127.0.0.1 in front of another port that writes down the head of every request
// going through it: what a client asked for on the wire, whatever it reports itself.
class RecordingRelay {
public:
    // Binds to port 0 so that the system picks a free one, then reads it back. The thread starts
    // at the end of the body, when the port is known and every member it uses has been
    // constructed.
    explicit RecordingRelay(std::uint16_t target_port)
        : m_target(target_port)
        , m_listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        // NOLINTNEXTLINE: the sockets API takes the generic address type.
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        // A constructor cannot use the ASSERT macros, which return a value-less result, so the
        // failure is recorded and the test goes on.
        if (bind(m_listener, generic, length) != 0 || listen(m_listener, 16) != 0
            || getsockname(m_listener, generic, &length) != 0)
            ADD_FAILURE() << "the relay could not listen";
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    // The threads hold a pointer to this object, so it can be neither copied nor moved.
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    ~RecordingRelay()
    {
        // The order matters. The flag makes every loop end within its 50 ms poll; the acceptor is
        // joined first, so that no relay is added while the others are being joined; the listener
        // is closed last, when nobody polls it.
        m_stop = true;
        m_acceptor.join();
        for (auto& relay : m_relays)
            relay.join();
        close(m_listener);
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    std::vector<WireRequest> requests() const
    {
        // Returns a copy made under the lock, since relay threads may still be adding requests.
        const std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept_loop()
    {
        while (!m_stop) {
            pollfd ready { m_listener, POLLIN, 0 };
            // The short timeout lets the loop look at m_stop again when no client comes. A timeout
            // and an error are treated alike: try once more.
            if (poll(&ready, 1, 50) <= 0) continue;
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Every connection gets its own thread, so a slow transfer does not hold up a probe
            // that runs beside it.
            if (client >= 0) m_relays.emplace_back([this, client] { relay(client); });
        }
    }

    // Copies both ways until either side closes; heads are read out of the client's bytes, and
    // each body is skipped by its announced length.
    void relay(int client)
    {
        // Each client connection is matched by one to the target, so the server sees the same
        // number of connections as without the relay.
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_target);
        // NOLINTNEXTLINE: the sockets API takes the generic address type.
        if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The unfinished head and the rest of the current body live here, one pair per
            // connection, because a request can be split over many reads.
            std::string head;
            std::uint64_t body_left = 0;
            std::array<pollfd, 2> fds { { { client, POLLIN, 0 }, { server, POLLIN, 0 } } };
            std::vector<char> buffer(256 * 1024);
            while (!m_stop) {
                if (poll(fds.data(), fds.size(), 50) <= 0) continue;
                bool open = true;
                // Index 0 is the client and 1 the server, so 1 - from is the side to write to.
                // Handling both directions on one thread means that a request is recorded before
                // its reply can travel back to the client.
                for (std::size_t from = 0; from < 2 && open; ++from) {
                    // Hang-up and error are handled like data: the read that follows then returns
                    // 0 or -1, and that ends the relay.
                    if ((fds[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    const ssize_t got = read(fds[from].fd, buffer.data(), buffer.size());
                    // End of stream, a read error and a short write all clear `open`. MSG_NOSIGNAL
                    // turns writing to a closed connection into an error return where a SIGPIPE
                    // would end the whole test program.
                    open = got > 0
                        && send(fds[1 - from].fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL)
                            == got;
                    if (open && from == 0)
                        scan(std::string_view(buffer.data(), static_cast<std::size_t>(got)), head, body_left);
                }
                if (!open) break;
            }
        }
        close(server);
        close(client);
    }

    // Takes the next bytes from the client and moves between two states: inside a body, where
    // body_left counts down, and inside a head, which is collected until its blank line. Both
    // survive between calls, so it makes no difference where the reads were cut.
    void scan(std::string_view bytes, std::string& head, std::uint64_t& body_left)
    {
        while (!bytes.empty()) {
            if (body_left > 0) {
                // Takes no more than this read holds: with 100,000 bytes left and a read of
                // 65,536, all of it is skipped and 34,464 remain for the next call.
                const auto skip = std::min<std::uint64_t>(body_left, bytes.size());
                body_left -= skip;
                bytes.remove_prefix(static_cast<std::size_t>(skip));
                continue;
            }
            const auto before = head.size();
            // Everything is appended first, so that a blank line split between two reads is still
            // found.
            head.append(bytes);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) return;
            // Removes just the bytes of this read that belonged to the head. With 10 characters
            // held before, 30 new ones and the blank line found at 26, it removes 26 + 4 - 10 =
            // 20, and 10 are left for the body or the next request.
            bytes.remove_prefix(end + 4 - before);
            head.resize(end);
            // Header names may come in any case, so they are searched in a lower-case copy. Method
            // and target are taken from the untouched head.
            std::string lower = head;
            std::transform(
                lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            WireRequest request;
            request.method = head.substr(0, head.find(' '));
            // The request line is method, target and version with single spaces between them, so
            // the target lies between the first two spaces.
            const auto target_at = head.find(' ') + 1;
            request.target = head.substr(target_at, head.find(' ', target_at) - target_at);
            // 17 is the length of the text searched for, counting its line break. strtoull skips
            // the space after the colon and stops at the end of the line.
            if (const auto length = lower.find("\r\ncontent-length:"); length != std::string::npos)
                request.content_length = std::strtoull(lower.c_str() + length + 17, nullptr, 10);
            body_left = request.content_length;
            {
                const std::lock_guard lock(m_mutex);
                m_seen.push_back(request);
            }
            // The bytes that remain, if there are any, go round again as the body just announced
            // or as the next head.
            head.clear();
        }
    }

    std::uint16_t m_target;
    int m_listener;
    std::uint16_t m_port = 0;
    // Read by the acceptor and every relay, set once by the destructor.
    std::atomic<bool> m_stop { false };
    std::thread m_acceptor;
    std::vector<std::thread> m_relays; // touched by the acceptor thread, then by the destructor
    // Mutable because requests() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::vector<WireRequest> m_seen;
};

// The sizes of a schedule, one entry per request, in the order a phase asks for them.
std::vector<std::uint64_t> expand(std::span<const engine::SizeStep> schedule)
{
    // A step of 3 requests of 1,000 bytes becomes three entries of 1,000, so that the result can
    // be compared with recorded requests one by one.
    std::vector<std::uint64_t> sizes;
    for (const auto& step : schedule)
        sizes.insert(sizes.end(), step.requests, step.size);
    return sizes;
}

TEST(Cli, AFullRunAgainstTheRealServerAsksForTheSchedulesSizes)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    // The relay stands between the program and the server, so the sizes checked below do not come
    // from the program's own report.
    RecordingRelay relay(server.port());
    const auto run = run_cli({ "--download-url", relay.url("/__down"), "--upload-url", relay.url("/__up"),
        "--duration", "5", "--json" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = nlohmann::json::parse(run.out);

    // Twenty-one latency probes of no body, then the download sizes, then the upload sizes; probes of
    // no body may also run beside the transfers, for the latency under load.
    const auto requests = relay.requests();
    ASSERT_GT(requests.size(), 21u);
    std::vector<std::uint64_t> downloads;
    std::vector<std::uint64_t> uploads;
    // The index is the order in which heads arrived at the relay. The first 21 must all be probes;
    // after them a probe is passed over, because it may come at any point among the transfers.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        SCOPED_TRACE(request.method + " " + request.target);
        const bool probe = request.target.rfind("/__down?bytes=0&cb=", 0) == 0;
        if (i < 21) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_TRUE(probe);
        } else if (request.method == "GET" && !probe) {
            // Downloads and uploads must not mix: once an upload has been seen, any further
            // download fails here.
            EXPECT_TRUE(uploads.empty()) << "a download after the uploads began";
            const auto size = bytes_parameter(request.target);
            ASSERT_TRUE(size);
            downloads.push_back(*size);
        } else if (request.method != "GET") {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/__up");
            // An upload's target carries no size, so the announced body length is what the
            // schedule is compared with.
            uploads.push_back(request.content_length);
        }
    }
    const auto download_sizes = expand(engine::download_schedule);
    const auto upload_sizes = expand(engine::upload_schedule);
    ASSERT_FALSE(downloads.empty());
    ASSERT_FALSE(uploads.empty());
    // The time limit may end a phase before its schedule is used up, so what was seen need only be
    // its beginning. The lengths are checked first, because std::equal below reads as many
    // scheduled sizes as there were requests.
    ASSERT_LE(downloads.size(), download_sizes.size());
    ASSERT_LE(uploads.size(), upload_sizes.size());
    EXPECT_TRUE(std::equal(downloads.begin(), downloads.end(), download_sizes.begin()));
    EXPECT_TRUE(std::equal(uploads.begin(), uploads.end(), upload_sizes.begin()));

    // What the program reports moving: every request but the last in full, the last at most whole.
    const auto check_total = [](std::uint64_t reported, const std::vector<std::uint64_t>& sizes) {
        // For sizes 100, 100 and 200 the sum is 400, and a report from 200 to 400 passes. The
        // typed zero makes the sum 64 bits wide; a plain 0 would add up in int.
        const auto all = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t { 0 });
        EXPECT_LE(reported, all);
        EXPECT_GE(reported, all - sizes.back());
    };
    check_total(document.at("download_bytes").get<std::uint64_t>(), downloads);
    check_total(document.at("upload_bytes").get<std::uint64_t>(), uploads);
}

std::chrono::system_clock::time_point from_rfc3339(const std::string& text)
{
    std::tm fields {};
    // strptime returns the place where it stopped, so reaching the terminator means that the whole
    // text has this form, with nothing after the Z.
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    // timegm reads the fields as UTC. mktime would take them as local time and shift the result by
    // the machine's offset.
    return std::chrono::system_clock::from_time_t(timegm(&fields));
}

// Endpoints whose URLs hold a comma, quotes and a backslash, which every format must carry through.
std::vector<std::string> awkward_endpoints(const TestServer& server)
{
    // The caller takes the URLs back out by position, 1 and 3, so their places in this list must
    // not change.
    return { "--download-url", server.url("/__down?note=\"a,b\"\\c"), "--upload-url",
        server.url("/__up?x=1,2"), "--duration", "5" };
}

TEST(CliFormats, EveryFormatReadsBackThroughItsOwnParser)
{
    const auto header = run_cli({ "--csv-header" });
    ASSERT_EQ(header.exit_code, 0);
    ASSERT_EQ(header.out.back(), '\n');
    EXPECT_EQ(read_format("csv", header.out), nlohmann::json::array()); // a header alone: a file without runs

    // Every format is tried after a run that works and after one that fails at its first request.
    for (const bool done : { true, false }) {
        TestServer server;
        const auto args = awkward_endpoints(server);
        const std::string download_url = args[1];
        const std::string upload_url = args[3];
        for (const std::string format : { "human", "json", "csv", "prometheus" }) {
            SCOPED_TRACE(format + (done ? " done" : " failed"));
            if (done) {
                // Installed anew for each format, because the quick peer serves one good transfer
                // per direction; with the old counters, the second format's run would get no
                // sample.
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
            // Timestamps are written in whole seconds. A run started at 5.7 seconds past the
            // minute says 5, which would lie before the start without this margin.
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
                EXPECT_NE(run.out.find("Latency:         "), std::string::npos) << run.out;
                EXPECT_NE(run.out.find("Data moved:      0.1 MB down / 0.1 MB up\n"), std::string::npos)
                    << run.out;
            } else if (format == "json") {
                // The ordered type keeps the fields as they were written; the plain json type
                // sorts its keys, and the comparison with the CSV header would fail.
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
                // A single newline means a single row without a header, so rows of many runs can
                // be appended to one file.
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
                const auto rows = read_format("csv", header.out + run.out);
                ASSERT_EQ(rows.size(), 1u);
                const auto& row = rows[0];
                EXPECT_TRUE(in_run(from_rfc3339(row.at("timestamp"))));
                // The reader hands over every cell as text, so figures are converted before they
                // are compared, and exact ones are compared as text.
                EXPECT_GT(std::stod(row.at("latency_ms").get<std::string>()), 0.0);
                EXPECT_GT(std::stod(row.at("download_mbps").get<std::string>()), 0.0);
                EXPECT_EQ(row.at("download_bytes"), "100000");
                EXPECT_EQ(row.at("upload_bytes"), "100000");
                EXPECT_EQ(row.at("download_url"), download_url);
                EXPECT_EQ(row.at("upload_url"), upload_url);
                EXPECT_EQ(row.at("duration_secs"), "5");
                // A figure that was not measured is an empty cell, not a zero.
                EXPECT_EQ(row.at("upload_loaded_jitter_ms"), "");
            } else {
                const auto families = read_format("prometheus", run.out);
                ASSERT_TRUE(families.is_object());
                // Every metric carries both URLs, and the comparison shows that their comma,
                // quotes and backslash came through the escaping unchanged.
                const nlohmann::json labels
                    = { { "download_url", download_url }, { "upload_url", upload_url } };
                for (const auto& [name, family] : families.items()) {
                    SCOPED_TRACE(name);
                    EXPECT_EQ(name.rfind("brisklane_", 0), 0u);
                    EXPECT_EQ(family.at("type"), "gauge");
                    EXPECT_FALSE(family.at("help").get<std::string>().empty());
                    ASSERT_EQ(family.at("samples").size(), 1u);
                    // A copy for each metric, so the extra label of the error metric does not leak
                    // into the next one.
                    auto expected_labels = labels;
                    if (name == "brisklane_last_run_error")
                        expected_labels["error"] = "Latency check failed: HTTP 404 Not Found";
                    EXPECT_EQ(family.at("samples")[0].at("labels"), expected_labels);
                }
                // at() throws when the metric is missing, which fails the test instead of giving a
                // default value.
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
                    // A rate written in Mbps by mistake would have to be above 1,000 to pass.
                    EXPECT_GT(value("brisklane_download_bits_per_second"), 1e3);
                    EXPECT_GT(value("brisklane_upload_bits_per_second"), 1e3);
                    EXPECT_EQ(value("brisklane_download_bytes"), 100'000.0);
                    EXPECT_EQ(value("brisklane_upload_bytes"), 100'000.0);
                    EXPECT_TRUE(families.contains("brisklane_jitter_seconds"));
                    EXPECT_FALSE(families.contains("brisklane_download_loaded_latency_seconds"));
                    EXPECT_FALSE(families.contains("brisklane_last_run_error"));
                } else {
                    // The metric's value is a constant 1; what went wrong is in its label, checked
                    // in the loop above.
                    EXPECT_EQ(value("brisklane_last_run_error"), 1.0);
                    EXPECT_FALSE(families.contains("brisklane_latency_seconds"));
                    EXPECT_FALSE(families.contains("brisklane_download_bits_per_second"));
                }
            }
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
    // The same option can be right or wrong depending on the server's family, so each family has
    // rows of both kinds. A source address rules the other family out just as -4 and -6 do.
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
        // Held in an optional so that it can be constructed inside the try block and still be used
        // after it. The constructor throws when the address is not available.
        std::optional<TestServer> server;
        try {
            server.emplace(c.server);
        } catch (const std::exception& error) {
            // On a developer's machine without IPv6 the test is skipped. Where CI is set it fails,
            // so that this coverage cannot vanish unnoticed.
            if (std::getenv("CI") != nullptr) FAIL() << "no IPv6 loopback: " << error.what();
            GTEST_SKIP() << "no IPv6 loopback: " << error.what();
        }
        server->set_handler(quick_peer());
        // The name is the same for both families; the address behind it is what the options have
        // to settle.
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
            // The run must fail before it reaches the server, not be refused by it.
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
        // Each block starts its own proxy, so the recorded lines belong to that block's run alone.
        const test::TestProxy proxy;
        const auto run = run_cli(endpoints(server), nullptr, { "http_proxy=" + proxy.url() });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto lines = proxy.request_lines();
        ASSERT_FALSE(lines.empty());
        // A client sends a proxy the whole URL in the request line, where a server asked directly
        // would get just the path.
        EXPECT_EQ(lines.front().rfind("GET " + server.url("/__down?bytes=0&cb="), 0), 0u) << lines.front();
    }
    {
        SCOPED_TRACE("no_proxy");
        server.set_handler(quick_peer());
        const test::TestProxy proxy;
        const auto run
            = run_cli(endpoints(server), nullptr, { "http_proxy=" + proxy.url(), "no_proxy=127.0.0.1" });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The run succeeds with the proxy variable still set, so an empty record means that the
        // exception list was applied.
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
        // One tunnel is all there is: the certificate is refused on the first request, and that
        // ends the run.
        ASSERT_EQ(lines.size(), 1u);
        const std::string tls_authority = tls.url().substr(std::string("https://").size());
        EXPECT_EQ(lines.front(), "CONNECT " + tls_authority.substr(0, tls_authority.find('/')) + " HTTP/1.1");
    }
}
TEST(CliResponsiveness, TheStageAgainstTheRealServerReportsBothDirectionsInEveryForm)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const std::vector<std::string> stage { "--download-url", server.url("/__down"), "--upload-url",
        server.url("/__up"), "--responsiveness-only", "--responsiveness-time", "3" };

    auto json_args = stage;
    // Results go to standard output and progress to standard error, so both can be parsed from one
    // run and compared with each other.
    json_args.insert(json_args.end(), { "--json", "--progress-json" });
    const auto json_run = run_cli(json_args);
    ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
    const auto document = nlohmann::json::parse(json_run.out);
    // A progress line for each interval, download then upload, the last of each direction with the
    // figures that the results report.
    std::vector<nlohmann::json> intervals;
    for (std::size_t start = 0; start < json_run.err.size();) {
        const auto end = json_run.err.find('\n', start);
        ASSERT_NE(end, std::string::npos) << json_run.err;
        intervals.push_back(nlohmann::json::parse(json_run.err.substr(start, end - start)));
        start = end + 1;
    }
    // Three seconds in each of two directions, with one line per second.
    ASSERT_EQ(intervals.size(), 6u) << json_run.err;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        SCOPED_TRACE(intervals[i].dump());
        const auto& line = intervals[i];
        EXPECT_EQ(line.at("phase"), "Responsiveness");
        EXPECT_EQ(line.at("direction"), i < 3 ? "Download" : "Upload");
        // The time starts over with the second direction: index 2 gives 3 seconds, and index 3
        // gives 1 again.
        EXPECT_EQ(line.at("elapsed_secs").get<int>(), static_cast<int>(i % 3) + 1);
        EXPECT_EQ(line.at("duration_secs").get<int>(), 3);
        EXPECT_GT(line.at("capacity_mbps").get<double>(), 0.0);
        EXPECT_GT(line.at("interval_mbps").get<double>(), 0.0);
        if (i % 3 == 0) {
            EXPECT_EQ(line.at("interval_mbps"), line.at("capacity_mbps")) << "an average of one";
        }
        // One connection more per interval at most.
        EXPECT_GE(line.at("connections").get<int>(), 1);
        EXPECT_LE(line.at("connections").get<int>(), line.at("elapsed_secs").get<int>());
        // An interval may pass without enough answers for a figure, and then it says null; a zero
        // would read as a measurement.
        EXPECT_TRUE(line.at("rpm").is_null() || line.at("rpm").get<double>() > 0.0);
        EXPECT_EQ(line.at("rpm_confidence"), "Low");
    }
    // Indices 2 and 5 are the third line of each direction. The values are compared as JSON, so
    // progress and results must agree to the last digit written.
    for (const auto& [side, last] :
        { std::pair { "download", std::size_t { 2 } }, std::pair { "upload", std::size_t { 5 } } }) {
        SCOPED_TRACE(side);
        EXPECT_EQ(intervals[last].at("capacity_mbps"), document.at(std::string(side) + "_capacity_mbps"));
        EXPECT_EQ(intervals[last].at("rpm"), document.at(std::string(side) + "_rpm"));
    }
    // The run itself did not take place: no phase duration and no phase figures; the idle latency
    // that the working latency is read against was measured.
    EXPECT_TRUE(document.at("duration_secs").is_null());
    EXPECT_TRUE(document.at("download_mbps").is_null());
    EXPECT_GE(document.at("latency_ms").get<double>(), 0.0);
    for (const std::string side : { "download", "upload" }) {
        SCOPED_TRACE(side);
        EXPECT_GT(document.at(side + "_capacity_mbps").get<double>(), 0.0);
        const auto connections = document.at(side + "_connections").get<int>();
        EXPECT_GE(connections, 1);
        EXPECT_LE(connections, 3) << "one connection more per interval at most";
        // Unlike in the progress lines, null is not accepted here: get<double>() throws on it. The
        // figure and the working latency describe the same thing, so 1,200 round trips per minute
        // must come with 60,000 / 1,200 = 50 ms.
        const auto rpm = document.at(side + "_rpm").get<double>();
        EXPECT_GT(rpm, 0.0);
        // Each to three decimals, as every figure is written.
        EXPECT_NEAR(document.at(side + "_working_latency_ms").get<double>(), 60000.0 / rpm, 0.0011);
        EXPECT_EQ(document.at(side + "_rpm_confidence"), "Low") << "three intervals are fewer than four";
    }
    // The CSV header that --csv-header prints for such runs names as many columns as they write.
    auto header_args = std::vector<std::string> { "--csv-header", "--responsiveness" };
    const auto header = run_cli(header_args);
    auto csv_args = stage;
    csv_args.insert(csv_args.end(), { "--format", "csv" });
    const auto csv = run_cli(csv_args);
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    // Counting commas is enough to count columns here, since these URLs contain none.
    EXPECT_EQ(std::count(header.out.begin(), header.out.end(), ','),
        std::count(csv.out.begin(), csv.out.end(), ','));
    EXPECT_NE(header.out.find(",upload_working_latency_ms,error\n"), std::string::npos) << header.out;

    const auto human = run_cli(stage);
    ASSERT_EQ(human.exit_code, 0) << human.err;
    // The idle latency measured first stands beside the working latency; the verdict word leads,
    // and what it and RPM mean follow it.
    const std::regex lines(
        "Latency:         [0-9]+ ms\nJitter:          [0-9]+\\.[0-9] ms\n"
        "Capacity:        [0-9]+\\.[0-9] Mbps down \\([0-9]+ connections?\\) / [0-9]+\\.[0-9] "
        "Mbps up \\([0-9]+\\)\n"
        "Responsiveness:  (Good|Fair|Poor): [0-9]+ RPM down / [0-9]+ RPM up \\(confidence: Low / Low\\)\n"
        "                 (the link stays quick when full|when full, the link [a-z ,()]+)\n"
        "                 RPM: round trips per minute while the link is full; higher is better\n"
        "Working latency: [0-9]+ ms down / [0-9]+ ms up \\(idle: [0-9]+ ms\\)\n");
    // regex_match has to cover the whole output, so a missing, extra or reordered line fails the
    // test.
    EXPECT_TRUE(std::regex_match(human.out, lines)) << human.out;
}

// On a terminal, "Done" comes once everything asked for is measured, after the stage; Ctrl-C in
// the stage ends with "Cancelled", as in the run.
TEST(CliResponsiveness, TheTerminalSaysDoneAfterTheStageAndCancelledWhenStoppedInIt)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const std::vector<std::string> urls { "--download-url", server.url("/__down"), "--upload-url",
        server.url("/__up"), "--duration", "5", "--responsiveness-time", "1" };
    // Copied from the shared list, as the second half of the test starts from the same arguments
    // with another option.
    auto whole = urls;
    whole.push_back("--responsiveness");
    const auto done = test::run_program_on_terminal(BRISKLANE_CLI_PATH, whole, {});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto stage = done.err.find("Measuring responsiveness...\n");
    ASSERT_NE(stage, std::string::npos) << done.err;
    const auto said_done = done.err.find("Done\n");
    ASSERT_NE(said_done, std::string::npos) << done.err;
    // "Done" before the stage's own line would mean that the end was announced after the
    // transfers, with work still to do.
    EXPECT_GT(said_done, stage) << done.err;
    // The first and the last occurrence are the same, so the word was printed once.
    EXPECT_EQ(said_done, done.err.rfind("Done\n")) << done.err;

    auto alone = urls;
    alone.push_back("--responsiveness-only");
    bool interrupted = false;
    const auto stopped = test::run_program_on_terminal(
        BRISKLANE_CLI_PATH, alone, [&interrupted](pid_t child, const Finished& so_far) {
            // Waits for the stage's live line, so that the signal falls inside the stage and not
            // in the latency check before it.
            if (!interrupted && so_far.err.find("\rResponsiveness ") != std::string::npos) {
                interrupted = true;
                kill(child, SIGINT);
            }
        });
    ASSERT_TRUE(interrupted) << stopped.err;
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    const auto cancelling = stopped.err.find("Cancelling...\n");
    ASSERT_NE(cancelling, std::string::npos) << stopped.err;
    // The search starts at "Cancelling...", so the final word has to come after it.
    EXPECT_NE(stopped.err.find("Cancelled\n", cancelling), std::string::npos) << stopped.err;
    EXPECT_EQ(stopped.err.find("Done"), std::string::npos) << stopped.err;
}

TEST(CliResponsiveness, InterruptDuringTheStageExitsWith130Promptly)
{
    TestServer server;
    InterruptOnBody interrupt;
    // Ctrl-C arrives while the first load connection streams its body (probes ask for one byte).
    interrupt.install(server, 1);
    auto args = endpoints(server);
    // No duration of the stage is given, so it runs with its default; the signal ends it long
    // before that.
    args.insert(args.end(), { "--responsiveness-only", "--json" });
    const auto run = run_cli(args, &interrupt.child);
    const auto took = interrupt.since();
    EXPECT_TRUE(interrupt.interrupted.load());
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_LT(took, 5s); // well under a second; the margin is for a busy machine
    // Stopped before any direction finished: only the idle latency measured before it to show.
    const auto document = nlohmann::json::parse(run.out);
    EXPECT_GE(document.at("latency_ms").get<double>(), 0.0);
    EXPECT_TRUE(document.at("download_capacity_mbps").is_null());
    EXPECT_EQ(document.at("error"), "Cancelled");
}

} // namespace
} // namespace brisklane::cli
