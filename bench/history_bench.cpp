// The history store's costs: recording one run, summarising a million, and the bytes a run takes.
// Goals: a run recorded in under 5 ms, a summary of 10^6 runs in under 300 ms, under 300 bytes per
// run on disk.

#include "history/history_store.hpp"
#include "history/run_blocks.hpp"
#include "history/summary.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using namespace brisklane::history;
namespace fs = std::filesystem;

constexpr std::int64_t million = 1'000'000;

struct BenchFolder {
    BenchFolder()
    {
        std::string name = (fs::temp_directory_path() / "brisklane-history-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path = name;
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// An hourly run of a typical probe, with every figure a plain run gives.
RunRow typical_run(std::int64_t index, std::mt19937& random)
{
    std::normal_distribution<double> jitter(1.0, 0.05);
    RunRow row;
    row.run_id = new_run_id();
    row.started_unix_ms = 1'700'000'000'000 + index * 3'600'000 + (index * 7919) % 1'800'000;
    row.ended_unix_ms = row.started_unix_ms + 24'800;
    row.probe = "living-room";
    row.download_url = "https://speed.cloudflare.com/__down";
    row.upload_url = "https://speed.cloudflare.com/__up";
    row.program_version = "0.1.0";
    row.latency_ms = 12.3 * jitter(random);
    row.jitter_ms = 1.8 * jitter(random);
    row.download_mbps = 412.6 * jitter(random);
    row.upload_mbps = 96.2 * jitter(random);
    row.download_bytes = 432'617'472;
    row.upload_bytes = 126'143'488;
    row.download_loaded_latency_ms = 41.2 * jitter(random);
    row.download_loaded_jitter_ms = 3.1 * jitter(random);
    row.upload_loaded_latency_ms = 27.4 * jitter(random);
    row.upload_loaded_jitter_ms = 2.2 * jitter(random);
    return row;
}

HistoryStore must_open(const std::string& path)
{
    auto opened = HistoryStore::open(path);
    if (!std::holds_alternative<HistoryStore>(opened)) std::abort();
    return std::move(std::get<HistoryStore>(opened));
}

// Records runs into `store`, with the slowest record beside the mean: each 1024th run packs the
// summary's block of the last 1024.
void record_runs(benchmark::State& state, HistoryStore& store, std::int64_t first)
{
    std::mt19937 random(1);
    std::int64_t index = first;
    double slowest_ms = 0.0;
    for (auto _ : state) {
        const auto row = typical_run(index++, random);
        const auto start = std::chrono::steady_clock::now();
        if (store.record(row)) state.SkipWithError("record failed");
        slowest_ms = std::max(slowest_ms,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["slowest_ms"] = slowest_ms;
}

void BM_RecordRun(benchmark::State& state)
{
    const BenchFolder folder;
    auto store = must_open((folder.path / "h.sqlite3").string());
    record_runs(state, store, 0);
}
BENCHMARK(BM_RecordRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file of a million runs for the summary and the size; built once.
struct MillionRuns {
    BenchFolder folder;
    std::string path = (folder.path / "h.sqlite3").string();
    MillionRuns()
    {
        auto store = must_open(path);
        std::mt19937 random(2);
        std::vector<RunRow> rows;
        for (std::int64_t index = 0; index < million; ++index) {
            rows.push_back(typical_run(index, random));
            if (rows.size() == 100'000) {
                if (!std::holds_alternative<ImportCount>(store.import(rows))) std::abort();
                rows.clear();
            }
        }
        execute(store.handle(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

MillionRuns& million_runs()
{
    static MillionRuns runs;
    return runs;
}

void BM_SummaryOfAMillionRuns(benchmark::State& state)
{
    auto& runs = million_runs();
    auto opened = HistoryStore::open(runs.path, { true });
    auto& store = std::get<HistoryStore>(opened);
    const Plan plan { 400.0, 100.0 };
    for (auto _ : state) {
        auto samples = read_samples(store, {});
        auto summary = summarise(std::get<std::vector<Sample>>(samples), plan, local_utc_offset());
        benchmark::DoNotOptimize(summary);
    }
    state.counters["runs"] = static_cast<double>(million);
    state.counters["bytes_per_run"]
        = static_cast<double>(fs::file_size(runs.path)) / static_cast<double>(million);
}
BENCHMARK(BM_SummaryOfAMillionRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The two halves of the summary apart: reading the runs, and the figures made of them.
void BM_ReadAMillionRuns(benchmark::State& state)
{
    auto opened = HistoryStore::open(million_runs().path, { true });
    auto& store = std::get<HistoryStore>(opened);
    for (auto _ : state)
        benchmark::DoNotOptimize(read_samples(store, {}));
}
BENCHMARK(BM_ReadAMillionRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same runs read from the rows, as the summary's blocks are made: what the blocks spare.
void BM_ReadAMillionRunsFromRows(benchmark::State& state)
{
    auto opened = HistoryStore::open(million_runs().path, { true });
    auto& store = std::get<HistoryStore>(opened);
    for (auto _ : state)
        benchmark::DoNotOptimize(read_samples_from_rows(store, {}));
}
BENCHMARK(BM_ReadAMillionRunsFromRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// A month of a million runs: the blocks outside it are passed over unread.
void BM_SummaryOfTheLastMonth(benchmark::State& state)
{
    auto opened = HistoryStore::open(million_runs().path, { true });
    auto& store = std::get<HistoryStore>(opened);
    RunFilter filter;
    filter.since_unix_ms = 1'700'000'000'000 + (million - 24 * 30) * 3'600'000;
    for (auto _ : state) {
        auto samples = read_samples(store, filter);
        benchmark::DoNotOptimize(
            summarise(std::get<std::vector<Sample>>(samples), Plan { 400.0, 100.0 }, local_utc_offset()));
    }
}
BENCHMARK(BM_SummaryOfTheLastMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SummariseAMillionSamples(benchmark::State& state)
{
    auto opened = HistoryStore::open(million_runs().path, { true });
    const auto samples = std::get<std::vector<Sample>>(read_samples(std::get<HistoryStore>(opened), {}));
    for (auto _ : state)
        benchmark::DoNotOptimize(summarise(samples, Plan { 400.0, 100.0 }, local_utc_offset()));
}
BENCHMARK(BM_SummariseAMillionSamples)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor beside which the read stands: SQLite itself visiting the same columns of every run,
// with nothing copied out.
void BM_SqliteScanOfAMillionRuns(benchmark::State& state)
{
    auto opened = HistoryStore::open(million_runs().path, { true });
    auto& store = std::get<HistoryStore>(opened);
    for (auto _ : state) {
        Statement scan(store.handle(),
            "SELECT count(status), sum(started_unix_ms), sum(download_mbps), sum(upload_mbps), "
            "sum(latency_ms), "
            "sum(download_loaded_latency_ms), sum(upload_loaded_latency_ms), "
            "sum(download_working_latency_ms), "
            "sum(upload_working_latency_ms) FROM runs");
        if (scan.step() != SQLITE_ROW) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(scan.real(2));
    }
}
BENCHMARK(BM_SqliteScanOfAMillionRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

// Packing every block of a million runs again, as the first write after an upgrade does (and a write
// after another program changed every block); rolled back each time.
void BM_PackAMillionRuns(benchmark::State& state)
{
    auto store = must_open(million_runs().path);
    for (auto _ : state) {
        if (execute(store.handle(), "BEGIN IMMEDIATE; DELETE FROM run_blocks") != SQLITE_OK
            || update_run_blocks(store.handle()) != SQLITE_OK)
            state.SkipWithError("packing failed");
        execute(store.handle(), "ROLLBACK");
    }
}
BENCHMARK(BM_PackAMillionRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Recording into the file of a million runs, whose thousand blocks each write looks over: last,
// as it adds to the file the other benchmarks read.
void BM_RecordRunBesideAMillion(benchmark::State& state)
{
    auto store = must_open(million_runs().path);
    record_runs(state, store, million + 1);
}
BENCHMARK(BM_RecordRunBesideAMillion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3000);

} // namespace

BENCHMARK_MAIN();
