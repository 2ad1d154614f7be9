/*
 * Checks that samples read through the packed run_blocks table match those read straight from the
 * runs table, whatever has happened to the file. varied_run derives a row from its index alone, so
 * a test can tell which runs a cutoff, id or filter touches. Each test brings a file to some state
 * by recording, importing, pruning, outside edits or an upgrade, then calls
 * expect_blocks_agree_with_rows, which reads the store both ways under each entry of filters().
 * Counts from query_one show how many runs are packed, since agreement alone would also hold with
 * no blocks at all.
 */
#include "history/run_blocks.hpp"
#include "history/summary.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

namespace brisklane::history {
namespace {

using test::TempFolder;

// Runs start exactly an hour apart, so first_start_ms + index * hour_ms is the start of run index,
// and cutoffs and filters can be written that way.
constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t first_start_ms = 1'780'000'000'000;

// A run of one of three probes against one of two targets; every 37th failed (no figures), every
// 41st skipped, every 5th with the working-conditions stage.
RunRow varied_run(std::int64_t index)
{
    RunRow row;
    row.run_id = 10'000 + index;
    row.started_unix_ms = first_start_ms + index * hour_ms;
    row.ended_unix_ms = row.started_unix_ms + 25'000;
    row.probe = std::string("probe-") + static_cast<char>('a' + index % 3);
    row.download_url = index % 2 == 0 ? "http://127.0.0.1:8080/__down" : "http://10.0.0.1/__down";
    row.upload_url = index % 2 == 0 ? "http://127.0.0.1:8080/__up" : "http://10.0.0.1/__up";
    row.program_version = "0.1.0";
    // Tested before the skip rule, so an index divisible by both 37 and 41, such as 1517, is a
    // failed run. Either way the row returns before any figure is set.
    if (index % 37 == 0) {
        row.status = RunStatus::Failed;
        row.error = "Download failed: HTTP 500";
        return row;
    }
    if (index % 41 == 0) {
        row.status = RunStatus::Skipped;
        return row;
    }
    row.latency_ms = 10.0 + static_cast<double>(index % 13) * 0.125;
    row.download_mbps = 300.0 + static_cast<double>((index * 7919) % 211) * 0.5;
    row.upload_mbps = 80.0 + static_cast<double>(index % 17);
    row.download_loaded_latency_ms = 40.0 + static_cast<double>(index % 11);
    row.upload_loaded_latency_ms = 30.0 + static_cast<double>(index % 23);
    if (index % 5 == 0) row.upload_working = WorkingRow { 99.0, 4, 700.0, 85.5, "High" };
    return row;
}

std::vector<RunRow> varied_runs(std::int64_t first, std::int64_t count)
{
    std::vector<RunRow> rows;
    for (std::int64_t index = first; index < first + count; ++index)
        rows.push_back(varied_run(index));
    return rows;
}

HistoryStore open_packed_store(const std::string& path, OpenSettings settings = {})
{
    auto opened = HistoryStore::open(path, settings);
    if (auto* failure = std::get_if<StoreFailure>(&opened)) ADD_FAILURE() << failure->text;
    return std::move(std::get<HistoryStore>(opened));
}

std::int64_t query_one(HistoryStore& store, const char* sql)
{
    Statement statement(store.handle(), sql);
    // A statement that cannot be prepared or gives no row reads as -1, so a broken query is not
    // mistaken for a count of 0.
    return statement.ok() && statement.step() == SQLITE_ROW ? statement.integer(0) : -1;
}

// Two samples the same to the bit, NaN included.
bool same_sample(const Sample& a, const Sample& b)
{
    const float a_figures[]
        = { a.download_mbps, a.upload_mbps, a.latency_ms, a.loaded_latency_ms, a.working_latency_ms };
    const float b_figures[]
        = { b.download_mbps, b.upload_mbps, b.latency_ms, b.loaded_latency_ms, b.working_latency_ms };
    // Compared as bits because NaN is unequal to itself: with ==, a figure missing on both sides
    // would look like a difference. This also keeps 0.0 apart from -0.0.
    for (std::size_t figure = 0; figure < 5; ++figure)
        if (std::bit_cast<std::uint32_t>(a_figures[figure])
            != std::bit_cast<std::uint32_t>(b_figures[figure]))
            return false;
    return a.started_unix_ms == b.started_unix_ms && a.status == b.status;
}

// The filters the command line offers, alone and together, and ones that take no run.
std::vector<std::pair<const char*, RunFilter>> filters()
{
    // Turns a run's index into its start time. In a file that starts at run 0, run 1023 ends the
    // first block of 1024 and run 2049 lies just past the second; in one that starts at run 1000,
    // both fall inside blocks.
    const auto at = [](std::int64_t index) { return std::optional(first_start_ms + index * hour_ms); };
    return {
        { "everything", {} },
        { "since", { at(1500), {}, {}, {} } },
        { "until", { {}, at(700), {}, {} } },
        { "since and until", { at(1023), at(2049), {}, {} } },
        { "a probe", { {}, {}, "probe-b", {} } },
        { "a target", { {}, {}, {}, "10.0.0.1" } },
        { "all four", { at(100), at(3000), "probe-c", "127.0.0.1" } },
        { "a probe no run has", { {}, {}, "probe-z", {} } },
        { "a target no run has", { {}, {}, {}, "example.org" } },
    };
}

// Every filter reads the same samples, in the same order, from the blocks as from the rows, and
// so the same summary.
void expect_blocks_agree_with_rows(HistoryStore& store, const char* state)
{
    for (const auto& [name, filter] : filters()) {
        SCOPED_TRACE(std::string(state) + ", " + name);
        const auto from_blocks = read_samples(store, filter);
        const auto from_rows = read_samples_from_rows(store, filter);
        ASSERT_TRUE(std::holds_alternative<std::vector<Sample>>(from_blocks));
        ASSERT_TRUE(std::holds_alternative<std::vector<Sample>>(from_rows));
        const auto& blocks = std::get<std::vector<Sample>>(from_blocks);
        const auto& rows = std::get<std::vector<Sample>>(from_rows);
        ASSERT_EQ(blocks.size(), rows.size());
        for (std::size_t index = 0; index < rows.size(); ++index)
            ASSERT_TRUE(same_sample(blocks[index], rows[index])) << "sample " << index;
        const auto fixed = [](std::int64_t) { return std::int64_t { 3600 }; };
        const auto summary = summarise(blocks, Plan { 320.0, 90.0 }, fixed);
        const auto expected = summarise(rows, Plan { 320.0, 90.0 }, fixed);
        for (std::size_t metric = 0; metric < metric_count; ++metric) {
            EXPECT_EQ(summary.metrics[metric].median, expected.metrics[metric].median);
            EXPECT_EQ(summary.metrics[metric].sparkline, expected.metrics[metric].sparkline);
        }
        EXPECT_EQ(summary.download_by_hour, expected.download_by_hour);
    }
}

TEST(RunBlocks, TheBlocksAgreeWithTheRowsWhateverHappensToTheFile)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    auto store = open_packed_store(path);
    // Three blocks' worth and some, one run at a time and in a batch.
    for (const auto& row : varied_runs(1000, 40))
        ASSERT_FALSE(store.record(row));
    ASSERT_TRUE(std::holds_alternative<ImportCount>(store.import(varied_runs(1040, 2200))));
    // 40 + 2200 = 2240 runs fill two blocks of 1024. The last 192 are in no block, so a full
    // reading has to take them from the rows.
    EXPECT_EQ(query_one(store, "SELECT count(*) FROM run_blocks"), 2);
    expect_blocks_agree_with_rows(store, "recorded in order");

    // An export of earlier runs merged in: blocks whose runs are out of time order.
    ASSERT_TRUE(std::holds_alternative<ImportCount>(store.import(varied_runs(0, 1000))));
    // Of 3240 runs, 168 are left over. The third block joins the 192 runs that were waiting, 3048
    // to 3239, with imported runs 0 to 831, so insertion order no longer follows time.
    EXPECT_EQ(query_one(store, "SELECT sum(runs) FROM run_blocks"), 3 * 1024);
    expect_blocks_agree_with_rows(store, "earlier runs imported");

    // The cutoff is the start of run 1100, inside the first block, which was packed from runs 1000
    // to 2023, so that block loses only part of its runs.
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(store.prune(first_start_ms + 1100 * hour_ms)));
    expect_blocks_agree_with_rows(store, "pruned");

    // Rows changed and deleted by another program, with nothing of ours written since.
    auto other = open_packed_store(path);
    // By index these are runs 2500, 1600 and 2000, all packed by the first import. The next read
    // through store must show one changed figure and two missing rows although store itself wrote
    // nothing.
    ASSERT_EQ(execute(other.handle(),
                  "UPDATE runs SET download_mbps = 1.5 WHERE run_id = 12500;"
                  "DELETE FROM runs WHERE run_id IN (11600, 12000);"),
        SQLITE_OK);
    expect_blocks_agree_with_rows(store, "changed by another program");
    ASSERT_FALSE(store.record(varied_run(5000)));
    // The runs outside the blocks must be exactly the rows past the last packed id. A deleted run
    // still counted in a block, or an earlier row left out of one, would make the two sides
    // differ.
    EXPECT_EQ(
        query_one(store, "SELECT count(*) FROM runs") - query_one(store, "SELECT sum(runs) FROM run_blocks"),
        query_one(store, "SELECT count(*) FROM runs WHERE id > (SELECT max(last_id) FROM run_blocks)"));
    expect_blocks_agree_with_rows(store, "packed again");
}

// The version whose migration brings the blocks.
int blocks_version()
{
    // Searches the migrations' own text, so the test holds no version number. With no match the
    // result is 0, and the caller's check on the version before it stops the test.
    for (int to = 1; to <= schema_version; ++to)
        if (std::string_view(migration_to(to)).find("CREATE TABLE run_blocks") != std::string_view::npos)
            return to;
    return 0;
}

// A file of the version before the blocks has its runs packed by its upgrade.
TEST(RunBlocks, AnUpgradedFileHasItsRunsPacked)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    const int before = blocks_version() - 1;
    ASSERT_GE(before, 1);
    {
        // Built through SQLite directly, because opening a HistoryStore would bring the file to
        // the current schema. The braces end this connection before the store opens the path.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        SqliteDb db(raw);
        for (int to = 1; to <= before; ++to)
            ASSERT_EQ(execute(db.get(), migration_to(to)), SQLITE_OK) << to;
        // user_version marks where the upgrade has to begin. The recursive query counts i from 0
        // to 2099, giving 2100 runs an hour apart.
        ASSERT_EQ(
            execute(db.get(),
                ("PRAGMA user_version = " + std::to_string(before)
                    + "; PRAGMA application_id = 1112689736;"
                      "INSERT INTO probes (name) VALUES ('attic');"
                      "INSERT INTO targets (download_url, upload_url) VALUES ('http://a/__down', "
                      "'http://a/__up');"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2099)"
                      " INSERT INTO runs (run_id, started_unix_ms, ended_unix_ms, probe_id, target_id,"
                      " ip_version, program_version, status, download_mbps, latency_ms)"
                      " SELECT 100 + i, 1780000000000 + i * 3600000, 1780000000000 + i * 3600000 + 25000,"
                      " 1, 1, 0, '0.1.0', 'done', 300 + (i % 97) * 0.5, 10 + i % 7 FROM n")
                    .c_str()),
            SQLITE_OK);
    }
    auto store = open_packed_store(path);
    EXPECT_EQ(query_one(store, "PRAGMA user_version"), schema_version);
    // Packed by opening alone, with nothing recorded: 2100 runs make two blocks and leave 52 over.
    EXPECT_EQ(query_one(store, "SELECT sum(runs) FROM run_blocks"), 2 * 1024);
    expect_blocks_agree_with_rows(store, "upgraded");
}

// Pruning while a recorder writes: every run the recorder kept is there, and the file is whole.
TEST(RunBlocks, PruningWhileARecorderWritesLosesNoneOfItsRuns)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        auto store = open_packed_store(path);
        ASSERT_TRUE(std::holds_alternative<ImportCount>(store.import(varied_runs(0, 3000))));
    }
    constexpr std::int64_t recorded = 400;
    std::atomic<std::int64_t> kept { 0 };
    std::thread recorder([&] {
        auto store = open_packed_store(path);
        // These runs start at least 10,000 hours after the first, past the last cutoff at 3,000
        // hours, so pruning must leave them alone. record returns a value only on failure, hence
        // the negation.
        for (std::int64_t index = 10'000; index < 10'000 + recorded; ++index)
            if (!store.record(varied_run(index))) ++kept;
    });
    auto pruner = open_packed_store(path);
    std::int64_t removed = 0;
    for (std::int64_t step = 1; step <= 10; ++step) {
        const auto pruned = pruner.prune(first_start_ms + step * 300 * hour_ms);
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(pruned)) << std::get<StoreFailure>(pruned).text;
        removed += std::get<std::int64_t>(pruned);
    }
    recorder.join();
    EXPECT_EQ(kept.load(), recorded);
    EXPECT_EQ(removed, 3000);
    EXPECT_EQ(query_one(pruner, "SELECT count(*) FROM runs"), recorded);
    // SQLite's integrity check gives the single row 'ok' for a sound file and rows describing the
    // problems otherwise, so no other row may appear.
    EXPECT_EQ(
        query_one(pruner, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    expect_blocks_agree_with_rows(pruner, "pruned while recording");
}

} // namespace
} // namespace brisklane::history
