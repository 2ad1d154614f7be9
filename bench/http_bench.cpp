// Throughput of the transfer layer on loopback, next to the curl program against the same server
// in the same run: a 1 GB download through send_with_backoff + read_body_chunk, and a 1 GB upload
// pulled from a body source. "client_cpu_s" is the CPU time of the client alone (our worker
// thread, or the curl process), not of the server.
//
// The server is brisklane-server, started here on a free loopback port; with the environment
// variable BRISKLANE_BENCH_BASE_URL (such as http://127.0.0.1:8080) the benchmark uses the server
// found there instead, so that bench/server_bench.sh can run it against another peer.
#include "engine/http/http_client.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace brisklane;
using namespace brisklane::engine;
using namespace std::chrono_literals;

// A decimal gigabyte, the same unit report divides by, so three full transfers count as 3.0 GB.
constexpr std::uint64_t transfer_bytes = 1'000'000'000;

// Counts the calling thread alone, so both readings of a pair must come from the same thread, and
// work done on another thread stays out of the difference.
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// brisklane-server on a free loopback port for as long as the benchmark runs.
class LocalServer {
public:
    // Port 0 lets the system choose a free port, so the address is only known from what the server
    // prints. Its standard output is therefore a pipe, read here until the URL has arrived.
    LocalServer()
    {
        std::array<int, 2> out {};
        if (pipe(out.data()) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The strings own the characters that argv points into, so they must live until
        // posix_spawn returns; the null pointer ends the list.
        std::array<std::string, 3> words { BRISKLANE_SERVER_PATH, "--listen", "127.0.0.1:0" };
        std::array<char*, 4> argv { words[0].data(), words[1].data(), words[2].data(), nullptr };
        const int spawned
            = posix_spawn(&m_pid, BRISKLANE_SERVER_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Only the child may hold the write end now. If it stayed open here, read would never
        // report the end of the output when the server exits without printing a URL.
        close(out[1]);
        // The first URL it prints is the loopback one asked for; reading ends once it is complete.
        std::string text;
        std::array<char, 512> chunk {};
        // One read may bring only part of a line, so the search runs over all text gathered so
        // far. A failed spawn skips the loop.
        while (spawned == 0 && text.find("/__down") == std::string::npos) {
            const ssize_t got = read(out[0], chunk.data(), chunk.size());
            if (got <= 0) break;
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
        close(out[0]);
        const auto start = text.find("http://");
        const auto end = text.find("/__down");
        if (spawned != 0 || start == std::string::npos || end == std::string::npos)
            throw std::runtime_error("brisklane-server did not start");
        m_base = text.substr(start, end - start);
    }

    // A copy would signal and reap the same process a second time.
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Waiting after the signal reaps the child, so it has exited before the benchmark program
    // does.
    ~LocalServer()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

    const std::string& base() const { return m_base; }

private:
    pid_t m_pid = -1;
    std::string m_base;
};

const std::string& base_url()
{
    // Worked out on the first call and kept. The server is a static inside the lambda, so it
    // starts only when a benchmark first needs it, runs until the program exits, and is not
    // started at all when the variable is set.
    static const std::string base = [] {
        if (const char* given = std::getenv("BRISKLANE_BENCH_BASE_URL")) return std::string(given);
        static const LocalServer server;
        return server.base();
    }();
    return base;
}

std::string download_url()
{
    return base_url() + "/__down?bytes=" + std::to_string(transfer_bytes);
}

std::string upload_url()
{
    return base_url() + "/__up";
}

// Serves one shared mebibyte over and over, as the upload phase's source does.
class RepeatingSource final : public BodySource {
public:
    // Keeps a reference to the block, which must outlive the source and must not be empty, as pull
    // divides by its size.
    RepeatingSource(const std::vector<std::byte>& block, std::uint64_t size)
        : m_block(block)
        , m_left(size)
    {
    }

    Result<std::size_t> pull(std::span<std::byte> buffer) override
    {
        const std::size_t position = static_cast<std::size_t>(m_offset % m_block.size());
        // The smallest of four limits: the buffer, the rest of the block, the rest of the upload
        // and 64 KiB. At position 1,048,000 a buffer of 100,000 gets the 576 bytes up to the
        // block's end, and the next pull starts again at 0. Once nothing is left the count is 0.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
            { buffer.size(), m_block.size() - position, m_left, std::uint64_t { 65'536 } }));
        std::memcpy(buffer.data(), m_block.data() + position, count);
        m_offset += count;
        m_left -= count;
        return count;
    }

private:
    const std::vector<std::byte>& m_block;
    std::uint64_t m_offset = 0;
    std::uint64_t m_left;
};

// Totals over all iterations, so the counters describe the same runs as the reported time.
struct Totals {
    std::uint64_t bytes = 0;
    double wall_secs = 0.0;
    double cpu_secs = 0.0;
};

// Adds one iteration to the totals and writes the counters anew, so the last call leaves figures
// for the whole benchmark: 3 GB and 1.5 CPU seconds give 0.5 per GB.
void report(benchmark::State& state, Totals& totals, std::uint64_t bytes, double wall_secs, double cpu_secs)
{
    state.SetIterationTime(wall_secs);
    totals.bytes += bytes;
    totals.wall_secs += wall_secs;
    totals.cpu_secs += cpu_secs;
    const double gigabytes = static_cast<double>(totals.bytes) / 1e9;
    // A plain counter, as the division by the measured wall time is already done; a rate flag
    // would divide again.
    state.counters["bytes_per_second"]
        = benchmark::Counter(static_cast<double>(totals.bytes) / totals.wall_secs);
    state.counters["client_cpu_s_per_GB"] = totals.cpu_secs / gigabytes;
}

void BM_LayerDownload(benchmark::State& state)
{
    auto client = build_http_client(3600s);
    // An error set before the loop makes it run no iterations, so the empty client is never used.
    if (!client) state.SkipWithError(client.error().c_str());
    const std::string url = download_url();
    std::array<std::byte, max_body_read> buffer {};
    Totals totals;
    for (auto _ : state) {
        // Both clocks start before the request is sent, so the wait for the response counts along
        // with the body.
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_seconds();
        auto attempt = send_with_backoff(
            *client, "Download",
            [&url] {
                Request request;
                request.url = url;
                return request;
            },
            std::nullopt, CancelFlag {});
        if (!attempt) {
            state.SkipWithError(attempt.error().c_str());
            // SkipWithError does not leave the loop body by itself, and attempt holds no response
            // to read here.
            break;
        }
        std::uint64_t got = 0;
        while (got < transfer_bytes) {
            auto read = read_body_chunk(attempt->response, BodyBuffer(buffer), max_body_read);
            // A failed read or an early end stops the loop, and report gets the bytes counted so
            // far instead of the size asked for.
            if (!read || *read == 0) break;
            got += *read;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        report(state, totals, got, secs, thread_cpu_seconds() - cpu);
    }
}

void BM_LayerUpload(benchmark::State& state)
{
    auto client = build_http_client(3600s);
    if (!client) state.SkipWithError(client.error().c_str());
    const std::string url = upload_url();
    const std::vector<std::byte> block(1'048'576, std::byte { 0x42 });
    Totals totals;
    for (auto _ : state) {
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_seconds();
        auto attempt = send_with_backoff(
            *client, "Upload",
            [&] {
                Request request;
                request.method = Method::Post;
                request.url = url;
                request.headers = { { "content-type", "application/octet-stream" } };
                // The request owns its source, and a source is used up as it is pulled, so each
                // call of this lambda makes a new one starting at offset 0.
                request.body = std::make_unique<RepeatingSource>(block, transfer_bytes);
                // Must equal the number of bytes the source yields before it returns 0.
                request.body_size = transfer_bytes;
                return request;
            },
            std::nullopt, CancelFlag {});
        if (!attempt) {
            state.SkipWithError(attempt.error().c_str());
            break;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        const double cpu_secs = thread_cpu_seconds() - cpu;
        // The reply is read after both figures are taken, so they cover the upload alone.
        read_whole_body(std::move(attempt->response));
        report(state, totals, transfer_bytes, secs, cpu_secs);
    }
}

// Runs the curl program; returns its wall and CPU seconds, or nothing when it is missing or fails.
std::optional<std::pair<double, double>> run_curl(std::vector<std::string> args)
{
    // These pointers lead into args, a parameter held by value, which stays alive and unchanged
    // until the process has been waited for.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto wall = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    rusage usage {};
    // wait4 gives the usage of this one child, where getrusage for children would add up every
    // child reaped so far. A death by signal counts as a failure too.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const auto seconds
        = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // User and system time together, since much of a transfer's work is done in the kernel.
    return std::pair { secs, seconds(usage.ru_utime) + seconds(usage.ru_stime) };
}

void BM_CurlToolDownload(benchmark::State& state)
{
    Totals totals;
    for (auto _ : state) {
        auto ran = run_curl({ "curl", "-sS", "-o", "/dev/null", download_url() });
        if (!ran) {
            state.SkipWithError("the curl program is missing or failed");
            break;
        }
        report(state, totals, transfer_bytes, ran->first, ran->second);
    }
}

void BM_CurlToolUpload(benchmark::State& state)
{
    // A sparse file reads as zeros from memory, so the disk plays no part.
    const auto file
        = std::filesystem::temp_directory_path() / ("brisklane-bench-" + std::to_string(getpid()));
    // resize_file needs an existing file, so an empty one is made first. The process id in the
    // name keeps benchmarks running at the same time apart.
    std::ofstream(file).close();
    std::filesystem::resize_file(file, transfer_bytes);
    Totals totals;
    for (auto _ : state) {
        // The empty "Expect:" removes the header with which curl may ask for a go-ahead and wait
        // before a large body. -T alone would send a PUT, hence the explicit POST.
        auto ran = run_curl({ "curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-H",
            "content-type: application/octet-stream", "-T", file.string(), upload_url() });
        if (!ran) {
            state.SkipWithError("the curl program is missing or failed");
            break;
        }
        report(state, totals, transfer_bytes, ran->first, ran->second);
    }
    std::filesystem::remove(file);
}

} // namespace

// Manual time makes the library use the seconds given to report. Each layer benchmark is followed
// by its curl counterpart, so the two run close together.
BENCHMARK(BM_LayerDownload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToolDownload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerUpload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToolUpload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Lives in main around the whole run, so it is made before the first client and destroyed
    // after the last.
    const CurlGlobal curl;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
