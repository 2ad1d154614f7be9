#include "history/history_store.hpp"
#include "support/poll_until.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brisklane::history {
namespace {

using test::TempFolder;

namespace fs = std::filesystem;

RunRow sample_row(std::int64_t index)
{
    RunRow row;
    row.run_id = 1000 + index;
    row.started_unix_ms = 1'780'000'000'000 + index * 3'600'000;
    row.ended_unix_ms = row.started_unix_ms + 25'000;
    row.probe = index % 2 == 0 ? "attic" : "cellar";
    row.download_url = "http://127.0.0.1:8080/__down";
    row.upload_url = "http://127.0.0.1:8080/__up";
    row.program_version = "0.1.0";
    row.latency_ms = 10.0 + static_cast<double>(index % 7);
    row.jitter_ms = 1.5;
    row.download_mbps = 400.0 + static_cast<double>(index);
    row.upload_mbps = 90.0;
    row.download_bytes = 400'000'000 + index;
    row.upload_bytes = 100'000'000;
    row.download_loaded_latency_ms = 41.0;
    return row;
}

HistoryStore open_store(const std::string& path, OpenSettings settings = {})
{
    auto opened = HistoryStore::open(path, settings);
    if (auto* failure = std::get_if<StoreFailure>(&opened)) ADD_FAILURE() << failure->text;
    return std::move(std::get<HistoryStore>(opened));
}

std::vector<RunRow> all_runs(HistoryStore& store)
{
    auto listed = store.list({});
    if (auto* failure = std::get_if<StoreFailure>(&listed)) ADD_FAILURE() << failure->text;
    return std::get<std::vector<RunRow>>(std::move(listed));
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// One value of a query on a plain SQLite connection, beside the store's.
std::int64_t query(const std::string& path, const std::string& sql)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    Statement statement(db.get(), sql);
    return statement.ok() && statement.step() == SQLITE_ROW ? statement.integer(0) : -1;
}

TEST(HistoryStore, FreshFileHasTheRunColumnsWithTheirUnits)
{
    const TempFolder folder;
    const auto path = folder.file("sub/history.sqlite3");
    {
        auto store = open_store(path);
    }
    struct Column {
        const char* name;
        const char* type;
    };
    const Column expected[] = { { "id", "INTEGER" }, { "run_id", "INTEGER" },
        { "started_unix_ms", "INTEGER" }, { "ended_unix_ms", "INTEGER" }, { "probe_id", "INTEGER" },
        { "target_id", "INTEGER" }, { "interface", "TEXT" }, { "ip_version", "INTEGER" },
        { "program_version", "TEXT" }, { "status", "TEXT" }, { "download_bytes", "INTEGER" },
        { "upload_bytes", "INTEGER" }, { "latency_ms", "REAL" }, { "jitter_ms", "REAL" },
        { "download_mbps", "REAL" }, { "upload_mbps", "REAL" }, { "download_loaded_latency_ms", "REAL" },
        { "download_loaded_jitter_ms", "REAL" }, { "upload_loaded_latency_ms", "REAL" },
        { "upload_loaded_jitter_ms", "REAL" }, { "error", "TEXT" }, { "download_capacity_mbps", "REAL" },
        { "download_connections", "INTEGER" }, { "download_rpm", "REAL" },
        { "download_working_latency_ms", "REAL" }, { "download_rpm_confidence", "TEXT" },
        { "upload_capacity_mbps", "REAL" }, { "upload_connections", "INTEGER" }, { "upload_rpm", "REAL" },
        { "upload_working_latency_ms", "REAL" }, { "upload_rpm_confidence", "TEXT" }, { "source", "TEXT" },
        { "client_address", "TEXT" } };
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    SqliteDb db(raw);
    Statement columns(db.get(), "SELECT name, type FROM pragma_table_info('runs')");
    std::size_t index = 0;
    while (columns.step() == SQLITE_ROW) {
        ASSERT_LT(index, std::size(expected));
        EXPECT_EQ(columns.text(0), expected[index].name);
        EXPECT_EQ(columns.text(1), expected[index].type) << expected[index].name;
        ++index;
    }
    EXPECT_EQ(index, std::size(expected));
    EXPECT_EQ(query(path, "PRAGMA user_version"), schema_version);
    EXPECT_EQ(file_bytes(path).substr(0, 15), "SQLite format 3");
    Statement indexes(
        db.get(), "SELECT group_concat(name) FROM pragma_index_list('runs') WHERE origin = 'c'");
    ASSERT_EQ(indexes.step(), SQLITE_ROW);
    EXPECT_NE(indexes.text(0).find("runs_by_probe_time"), std::string::npos);
    EXPECT_NE(indexes.text(0).find("runs_by_target_time"), std::string::npos);
}

TEST(HistoryStore, RunsComeBackAsWrittenAndFiltered)
{
    const TempFolder folder;
    auto store = open_store(folder.file("h.sqlite3"));
    auto row = sample_row(0);
    row.status = RunStatus::Failed;
    row.error = "Upload failed: HTTP 503 Service Unavailable";
    row.upload_mbps.reset();
    row.download_working = WorkingRow { 941.2, 7, 612.0, 98.0, "High" };
    ASSERT_FALSE(store.record(row));
    for (std::int64_t index = 1; index < 6; ++index)
        ASSERT_FALSE(store.record(sample_row(index)));
    const auto runs = all_runs(store);
    ASSERT_EQ(runs.size(), 6U);
    EXPECT_EQ(runs[0].error, row.error);
    EXPECT_EQ(runs[0].status, RunStatus::Failed);
    EXPECT_FALSE(runs[0].upload_mbps);
    ASSERT_TRUE(runs[0].download_working);
    EXPECT_EQ(runs[0].download_working->connections, 7);
    EXPECT_EQ(runs[0].download_working->confidence, "High");
    EXPECT_FALSE(runs[0].upload_working);
    EXPECT_EQ(runs[3].download_bytes, 400'000'003);
    RunFilter filter;
    filter.probe = "cellar";
    filter.since_unix_ms = sample_row(2).started_unix_ms;
    auto listed = store.list(filter);
    ASSERT_TRUE(std::holds_alternative<std::vector<RunRow>>(listed));
    ASSERT_EQ(std::get<std::vector<RunRow>>(listed).size(), 2U); // runs 3 and 5
    EXPECT_EQ(std::get<std::vector<RunRow>>(listed)[0].run_id, 1003);
}

TEST(HistoryStore, LastRunsAreEachPairsNewestInTheWindowSkippedOnesAside)
{
    const TempFolder folder;
    auto store = open_store(folder.file("history.sqlite3"));
    // Runs 0 to 5, attic and cellar in turn an hour apart; attic's newest (4) is skipped, and a
    // run of attic against another target is older than the window.
    for (std::int64_t index = 0; index < 6; ++index) {
        auto row = sample_row(index);
        if (index == 4) row.status = RunStatus::Skipped;
        ASSERT_FALSE(store.record(row));
    }
    auto old = sample_row(-10);
    old.run_id = 9000;
    old.download_url = "http://192.0.2.1/__down";
    ASSERT_FALSE(store.record(old));
    auto last = store.last_runs(sample_row(0).started_unix_ms, 100);
    ASSERT_TRUE(std::holds_alternative<std::vector<RunRow>>(last));
    const auto& rows = std::get<std::vector<RunRow>>(last);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].probe, "attic");
    EXPECT_EQ(rows[0].run_id, sample_row(2).run_id);
    EXPECT_EQ(rows[1].probe, "cellar");
    EXPECT_EQ(rows[1].run_id, sample_row(5).run_id);
    auto one = store.last_runs(0, 1);
    ASSERT_TRUE(std::holds_alternative<std::vector<RunRow>>(one));
    EXPECT_EQ(std::get<std::vector<RunRow>>(one).size(), 1U);
}

// The alert rule reads a probe's last runs in the order they ran, though the index gives them
// newest first.
TEST(HistoryStore, LatestGivesAProbesNewestRunsOldestFirst)
{
    const TempFolder folder;
    auto store = open_store(folder.file("history.sqlite3"));
    for (const std::int64_t index : { 4, 0, 5, 2, 1, 3 })
        ASSERT_FALSE(store.record(sample_row(index)));
    auto latest = store.latest("attic", 2);
    ASSERT_TRUE(std::holds_alternative<std::vector<RunRow>>(latest));
    const auto& rows = std::get<std::vector<RunRow>>(latest);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].run_id, sample_row(2).run_id);
    EXPECT_EQ(rows[1].run_id, sample_row(4).run_id);
}

TEST(HistoryStore, ImportSkipsRunsItHasAndPruneDropsOldOnes)
{
    const TempFolder folder;
    auto store = open_store(folder.file("h.sqlite3"));
    ASSERT_FALSE(store.record(sample_row(0)));
    const auto count = store.import({ sample_row(0), sample_row(1), sample_row(2) });
    ASSERT_TRUE(std::holds_alternative<ImportCount>(count));
    EXPECT_EQ(std::get<ImportCount>(count).added, 2U);
    EXPECT_EQ(std::get<ImportCount>(count).skipped, 1U);
    const auto removed = store.prune(sample_row(2).started_unix_ms);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(removed));
    EXPECT_EQ(std::get<std::int64_t>(removed), 2);
    EXPECT_EQ(all_runs(store).size(), 1U);
}

TEST(HistoryStore, AFirstVersionFileIsCopiedThenMigratedWithItsRuns)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        SqliteDb db(raw);
        ASSERT_EQ(execute(db.get(), migration_to(1)), SQLITE_OK);
        ASSERT_EQ(
            execute(db.get(),
                "PRAGMA user_version = 1; PRAGMA application_id = 1112689736;"
                "INSERT INTO probes (name) VALUES ('attic');"
                "INSERT INTO targets (download_url, upload_url) VALUES ('http://a/__down', 'http://a/__up');"
                "INSERT INTO runs (run_id, started_unix_ms, ended_unix_ms, probe_id, target_id, ip_version,"
                " program_version, status, latency_ms) VALUES (7, 1000, 2000, 1, 1, 0, '0.1.0', 'done', "
                "12.5)"),
            SQLITE_OK);
    }
    auto store = open_store(path);
    EXPECT_EQ(query(path, "PRAGMA user_version"), schema_version);
    const auto runs = all_runs(store);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].latency_ms, 12.5);
    EXPECT_EQ(runs[0].probe, "attic");
    const auto copy = path + ".v1.bak";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(query(copy, "PRAGMA user_version"), 1);
    EXPECT_EQ(query(copy, "SELECT count(*) FROM runs"), 1);
    ASSERT_FALSE(store.record(sample_row(1)));
}

TEST(HistoryStore, ANewerFileIsRefusedAndLeftAsItIs)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        auto store = open_store(path);
        ASSERT_FALSE(store.record(sample_row(0)));
        ASSERT_EQ(
            execute(store.handle(), "PRAGMA user_version = 99; PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    }
    const auto before = file_bytes(path);
    const auto opened = HistoryStore::open(path);
    ASSERT_TRUE(std::holds_alternative<StoreFailure>(opened));
    EXPECT_EQ(std::get<StoreFailure>(opened).problem, StoreProblem::Newer);
    EXPECT_NE(std::get<StoreFailure>(opened).text.find("newer"), std::string::npos);
    EXPECT_EQ(file_bytes(path), before);
}

TEST(HistoryStore, DamagedOrForeignFilesAreCorrupt)
{
    const TempFolder folder;
    const auto garbage = folder.file("garbage.sqlite3");
    std::ofstream(garbage) << std::string(8192, 'x');
    const auto foreign = folder.file("foreign.sqlite3");
    {
        sqlite3* raw = nullptr;
        sqlite3_open(foreign.c_str(), &raw);
        SqliteDb db(raw);
        execute(db.get(), "CREATE TABLE notes (text TEXT)");
    }
    for (const auto& path : { garbage, foreign }) {
        const auto before = file_bytes(path);
        const auto opened = HistoryStore::open(path);
        ASSERT_TRUE(std::holds_alternative<StoreFailure>(opened)) << path;
        EXPECT_EQ(std::get<StoreFailure>(opened).problem, StoreProblem::Corrupt)
            << std::get<StoreFailure>(opened).text;
        EXPECT_EQ(file_bytes(path), before);
    }
}

TEST(HistoryStore, AWriterHeldPastTheWaitIsLocked)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    auto holder = open_store(path);
    auto store = open_store(path, OpenSettings { false, std::chrono::milliseconds(50) });
    ASSERT_EQ(execute(holder.handle(), "BEGIN IMMEDIATE"), SQLITE_OK);
    const auto failed = store.record(sample_row(0));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->problem, StoreProblem::Locked);
    ASSERT_EQ(execute(holder.handle(), "COMMIT"), SQLITE_OK);
    EXPECT_FALSE(store.record(sample_row(0)));
}

// Runs `work` in a child process and returns its exit status (128 + signal when killed).
template<class Work>
int in_child(Work work, pid_t* started = nullptr)
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work());
    if (started != nullptr) *started = child;
    int status = 0;
    if (started != nullptr) return 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HistoryStore, AReadOnlyFileGivesItsOwnProblem)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        auto store = open_store(path);
        ASSERT_FALSE(store.record(sample_row(0)));
    }
    ::chmod(path.c_str(), 0444);
    ::chmod(folder.path().c_str(), 0555);
    // Root writes through any file mode, so the child gives its rights up first.
    const int status = in_child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
        auto opened = HistoryStore::open(path);
        if (auto* failure = std::get_if<StoreFailure>(&opened))
            return failure->problem == StoreProblem::ReadOnly ? 0 : 10 + static_cast<int>(failure->problem);
        return std::get<HistoryStore>(opened).record(sample_row(1)) ? 1 : 2;
    });
    ::chmod(folder.path().c_str(), 0700);
    EXPECT_EQ(status, 0);
}

TEST(HistoryStore, TwoRecordersAtOnceLoseNoRow)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        auto store = open_store(path);
    }
    constexpr std::int64_t each = 150;
    auto recorder = [&](std::int64_t first) {
        auto store = open_store(path);
        for (std::int64_t index = first; index < first + each; ++index)
            EXPECT_FALSE(store.record(sample_row(index)));
    };
    std::thread one(recorder, 0);
    std::thread two(recorder, each);
    one.join();
    two.join();
    EXPECT_EQ(query(path, "SELECT count(*) FROM runs"), 2 * each);
}

TEST(HistoryStore, ARecorderKilledMidWriteLeavesEarlierRowsIntact)
{
    const TempFolder folder;
    const auto path = folder.file("h.sqlite3");
    {
        auto store = open_store(path);
    }
    pid_t child = -1;
    in_child(
        [&] {
            auto opened = HistoryStore::open(path);
            if (!std::holds_alternative<HistoryStore>(opened)) return 3;
            auto& store = std::get<HistoryStore>(opened);
            for (std::int64_t index = 0;; ++index)
                if (store.record(sample_row(index))) return 4;
        },
        &child);
    ASSERT_TRUE(test::poll_until([&] { return query(path, "SELECT count(*) FROM runs") >= 200; }));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto store = open_store(path);
    EXPECT_EQ(query(path, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    const auto runs = all_runs(store);
    ASSERT_GE(runs.size(), 200U);
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const auto expected = sample_row(static_cast<std::int64_t>(index));
        ASSERT_EQ(runs[index].run_id, expected.run_id);
        ASSERT_EQ(runs[index].download_mbps, expected.download_mbps);
        ASSERT_EQ(runs[index].probe, expected.probe);
    }
}

} // namespace
} // namespace brisklane::history
