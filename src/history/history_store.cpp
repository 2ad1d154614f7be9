/*
 * Keeps the run history in an SQLite file: runs, the probes and targets they refer to, settings,
 * tokens and a queue of runs to send. HistoryStore::open checks whose file it is and which schema
 * it has, migrates it when writing is allowed, and hands out a store that owns the connection.
 * Writes go through in_transaction, and those that add or remove runs also bring the summary
 * blocks up to date before the commit, so both change together. Queries that return whole runs
 * share one column list and one row reader. SQLite errors come back as StoreFailure values.
 */
#include "history/history_store.hpp"

#include "history/run_blocks.hpp"
#include "history/run_cells.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

namespace brisklane::history {

namespace {

// "BRLH": marks a file as ours, so that another program's database is refused, not migrated.
constexpr std::int64_t application_id = 0x42524c48;

// The columns of a run in the order the insert binds them and the listing reads them.
constexpr const char* run_columns
    = "run_id, started_unix_ms, ended_unix_ms, interface, ip_version, program_version, status, "
      "download_bytes, upload_bytes, latency_ms, jitter_ms, download_mbps, upload_mbps, "
      "download_loaded_latency_ms, download_loaded_jitter_ms, upload_loaded_latency_ms, "
      "upload_loaded_jitter_ms, error, download_capacity_mbps, download_connections, download_rpm, "
      "download_working_latency_ms, download_rpm_confidence, upload_capacity_mbps, upload_connections, "
      "upload_rpm, upload_working_latency_ms, upload_rpm_confidence, source, client_address";
// Must equal the number of names in `run_columns`. The insert appends probe_id and target_id after
// them, as parameters 31 and 32.
constexpr int run_column_count = 30;

// Numbers the parameters itself, giving "?1, ?2" and so on up to "?32", so that insert_row can
// bind by position. With OR IGNORE, a row that breaks a uniqueness constraint is dropped without
// an error, which is why write_row asks for the change count afterwards.
std::string insert_run_sql()
{
    std::string sql
        = std::string("INSERT OR IGNORE INTO runs (") + run_columns + ", probe_id, target_id) VALUES (";
    for (int column = 1; column <= run_column_count + 2; ++column)
        sql += (column > 1 ? ", ?" : "?") + std::to_string(column);
    return sql + ")";
}

// The probe and target tables share no column name with the runs, so the run's columns need no
// table name.
std::string select_runs_from()
{
    return std::string("SELECT ") + run_columns
        + ", p.name, t.download_url, t.upload_url FROM runs r JOIN probes p ON p.id = r.probe_id "
          "JOIN targets t ON t.id = r.target_id ";
}

// A null parameter switches its condition off, so one statement serves every mix of filters. The
// time window is half-open: from 1000 to 2000 takes a run started at 1000 and leaves one started
// at 2000. The target matches as a case-sensitive part of either URL, and runs with the same start
// are ordered by id.
std::string select_runs_sql()
{
    return select_runs_from()
        + "WHERE (?1 IS NULL OR started_unix_ms >= ?1) "
          "AND (?2 IS NULL OR started_unix_ms < ?2) AND (?3 IS NULL OR p.name = ?3) "
          "AND (?4 IS NULL OR instr(t.download_url, ?4) > 0 OR instr(t.upload_url, ?4) > 0) "
          "ORDER BY started_unix_ms, r.id";
}

// Fills five consecutive parameters, so `first` is 19 for the download (19 to 23) and 24 for the
// upload (24 to 28). The order must follow `run_columns`. The nulls are bound explicitly because
// the insert is reused and SQLite keeps bindings across a reset: an earlier run's figures would
// otherwise end up in this row.
void bind_working(Statement& statement, int first, const std::optional<WorkingRow>& working)
{
    if (!working) {
        for (int column = first; column < first + 5; ++column)
            statement.bind_null(column);
        return;
    }
    statement.bind(first, working->capacity_mbps)
        .bind(first + 1, working->connections)
        .bind(first + 2, working->rpm)
        .bind(first + 3, working->working_latency_ms)
        .bind(first + 4, std::string_view(working->confidence));
}

// One integer from a pragma or a query of one value.
std::variant<std::int64_t, int> query_integer(sqlite3* db, const char* sql)
{
    Statement statement(db, sql);
    // The int alternative means failure to the callers, so it must not carry SQLITE_OK even if the
    // connection has no error recorded.
    if (!statement.ok()) return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
    const int code = statement.step();
    if (code == SQLITE_ROW) return statement.integer(0);
    // A query without a row counts as 0.
    if (code == SQLITE_DONE) return std::int64_t { 0 };
    return code;
}

// A copy of the file before a migration changes it, under a name no earlier copy has taken.
std::optional<StoreFailure> copy_before_migration(sqlite3* db, const std::string& path, std::int64_t version)
{
    // The first copy of "history.sqlite3" at version 3 is "history.sqlite3.v3.bak", the next
    // "history.sqlite3.v3.bak.2", then ".3". A free name is needed because VACUUM INTO refuses a
    // target that already has content.
    std::string copy = path + ".v" + std::to_string(version) + ".bak";
    for (int attempt = 2; std::filesystem::exists(copy); ++attempt)
        copy = path + ".v" + std::to_string(version) + ".bak." + std::to_string(attempt);
    // VACUUM INTO also takes in what is still in the write-ahead log, which a plain copy of the
    // file would miss. It cannot run inside a transaction, so this has to come before
    // apply_migrations begins one.
    Statement vacuum(db, "VACUUM INTO ?1");
    if (!vacuum.ok()) return failure_of(db, sqlite3_errcode(db), path);
    vacuum.bind(1, std::string_view(copy));
    if (const int code = vacuum.step(); code != SQLITE_DONE) {
        auto failure = failure_of(db, code, path);
        failure.text += " (while copying it to " + copy + " before an upgrade)";
        return failure;
    }
    return std::nullopt;
}

// Runs every missing migration, the block update and the new version number in one transaction, so
// a failure anywhere leaves the file at its former schema.
std::optional<StoreFailure> apply_migrations(sqlite3* db, const std::string& path)
{
    if (const int code = execute(db, "BEGIN IMMEDIATE"); code != SQLITE_OK) return failure_of(db, code, path);
    // Another recorder may have migrated the file since it was read: the version counts as it
    // stands inside the write transaction.
    const auto version = query_integer(db, "PRAGMA user_version");
    // A failed version query puts its error in `code`, and the loop below then does nothing.
    // Otherwise the loop starts one past the stored version: a file at 3 with a `schema_version`
    // of 5 gets migrations 4 and 5. If another process has already finished the upgrade, no step
    // runs.
    int code = std::holds_alternative<int>(version) ? std::get<int>(version) : SQLITE_OK;
    for (auto to = std::get_if<std::int64_t>(&version) ? *std::get_if<std::int64_t>(&version) + 1 : 0;
         code == SQLITE_OK && to > 0 && to <= schema_version; ++to)
        code = execute(db, migration_to(static_cast<int>(to)));
    // An upgrade that brings the summary's blocks packs them now, not at the next run's write.
    if (code == SQLITE_OK) code = update_run_blocks(db);
    if (code == SQLITE_OK)
        code = execute(db,
            ("PRAGMA application_id = " + std::to_string(application_id)
                + "; PRAGMA user_version = " + std::to_string(schema_version) + "; COMMIT")
                .c_str());
    if (code == SQLITE_OK) return std::nullopt;
    // The failure is built before the ROLLBACK, since a further statement replaces the
    // connection's last error.
    auto failure = failure_of(db, code, path);
    execute(db, "ROLLBACK");
    return failure;
}

// Decides whether the file may be used at all, and sets `version` once it could be read. It
// changes nothing in the file, so it has to run before the journal mode is set or a migration
// starts.
std::optional<StoreFailure> check_version(sqlite3* db, const std::string& path, std::int64_t& version)
{
    const auto read = query_integer(db, "PRAGMA user_version");
    if (const auto* code = std::get_if<int>(&read)) return failure_of(db, *code, path);
    version = std::get<std::int64_t>(read);
    const auto id = query_integer(db, "PRAGMA application_id");
    const auto tables = query_integer(db, "SELECT count(*) FROM sqlite_schema");
    const bool ours
        = std::holds_alternative<std::int64_t>(id) && std::get<std::int64_t>(id) == application_id;
    const bool empty = std::holds_alternative<std::int64_t>(tables) && std::get<std::int64_t>(tables) == 0;
    // A file without our id passes only if it has no tables and version 0, as one that opening has
    // just created does. If the id or the table count cannot be read, it counts as not matching.
    if (!ours && !(empty && version == 0))
        return StoreFailure { StoreProblem::Corrupt,
            "history file " + path + ": not a Brisklane history file" };
    if (version > schema_version)
        return StoreFailure { StoreProblem::Newer,
            "history file " + path + ": written by a newer Brisklane (schema " + std::to_string(version)
                + ", this program reads up to " + std::to_string(schema_version) + "); left as it is" };
    return std::nullopt;
}

std::optional<StoreFailure> make_folder(const std::string& path)
{
    const auto folder = std::filesystem::path(path).parent_path();
    // A bare file name has no parent folder, so there is nothing to create.
    if (folder.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A folder that already exists is not an error for create_directories.
    if (!error) return std::nullopt;
    const auto problem = error == std::errc::permission_denied || error == std::errc::read_only_file_system
        ? StoreProblem::ReadOnly
        : StoreProblem::Unavailable;
    return StoreFailure { problem,
        "history file " + path + ": cannot create its folder (" + error.message() + ")" };
}

StoreResult<SqliteDb> open_file(const std::string& path, const OpenSettings& settings)
{
    if (!settings.read_only)
        if (auto failure = make_folder(path)) return *failure;
    // Read-only use never creates the file, so a missing one is said as such rather than as
    // SQLite's "unable to open database file".
    if (settings.read_only && !std::filesystem::exists(path))
        return StoreFailure { StoreProblem::Unavailable,
            "history file " + path + ": no such file (runs are kept with --record)" };
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one
    // store at the same time.
    const int flags = (settings.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
        | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Wrapped before the code is checked: SQLite usually returns a handle even when opening fails,
    // and that handle holds the error text and still has to be closed.
    SqliteDb db(raw);
    if (code != SQLITE_OK) return failure_of(db.get(), code, path);
    sqlite3_extended_result_codes(db.get(), 1);
    // Lets a statement wait this long for another process's lock before it fails as busy.
    sqlite3_busy_timeout(db.get(), static_cast<int>(settings.busy_wait.count()));
    return db;
}

} // namespace

// The order matters: the file is identified before anything is written to it, then the journal
// mode is set, then a copy is made, and only then does the schema change. A read-only store takes
// an early way out and never migrates.
StoreResult<HistoryStore> HistoryStore::open(const std::string& path, OpenSettings settings)
{
    auto opened = open_file(path, settings);
    if (auto* failure = std::get_if<StoreFailure>(&opened)) return std::move(*failure);
    auto db = std::move(std::get<SqliteDb>(opened));
    std::int64_t version = 0;
    if (auto failure = check_version(db.get(), path, version)) return *failure;
    if (settings.read_only) {
        // A summary reads every run: mapped pages spare it a system call and a copy per page.
        execute(db.get(), "PRAGMA mmap_size = 1073741824");
        // Upgrading needs write access, and the queries here expect the current columns, so an
        // older file is refused with a hint instead of failing later inside a query.
        if (version < schema_version)
            return StoreFailure { StoreProblem::Unavailable,
                "history file " + path + ": an older schema; record one run to upgrade it" };
        return HistoryStore(std::move(db), path);
    }
    // SQLite quietly falls back to read-only access when a file asked for as writable is
    // write-protected. Asking here reports that at once instead of at the first write.
    if (sqlite3_db_readonly(db.get(), "main") == 1) return failure_of(db.get(), SQLITE_READONLY, path);
    // NORMAL in WAL mode: a commit may be lost to a power cut, never to a killed program, and the
    // file is never damaged; FULL would sync on every run for nothing a user would miss.
    if (const int code = execute(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        code != SQLITE_OK)
        return failure_of(db.get(), code, path);
    if (version < schema_version) {
        // Version 0 means that no schema has been applied yet, so there is nothing to keep a copy
        // of.
        if (version > 0)
            if (auto failure = copy_before_migration(db.get(), path, version)) return *failure;
        if (auto failure = apply_migrations(db.get(), path)) return *failure;
    }
    return HistoryStore(std::move(db), path);
}

HistoryStore::HistoryStore(SqliteDb db, std::string path)
    : m_db(std::move(db))
    , m_path(std::move(path))
{
}

StoreFailure HistoryStore::failure(int code) const
{
    return failure_of(m_db.get(), code, m_path);
}

// Runs `work` between BEGIN and COMMIT; an empty result from it means success, and a failure
// undoes everything it wrote. SQLite does not nest BEGIN, so `work` must not call a method that
// uses in_transaction itself, such as set_setting. That is why write_row and update_blocks open no
// transaction of their own.
std::optional<StoreFailure> HistoryStore::in_transaction(const auto& work)
{
    // IMMEDIATE takes the write lock first, so that two recorders queue at the start rather than
    // one failing at its commit.
    if (const int code = execute(m_db.get(), "BEGIN IMMEDIATE"); code != SQLITE_OK) return failure(code);
    if (auto failed = work()) {
        execute(m_db.get(), "ROLLBACK");
        return failed;
    }
    // A COMMIT that fails, for instance because the file is busy, can leave the transaction open.
    // Without the ROLLBACK the next BEGIN on this connection would fail.
    if (const int code = execute(m_db.get(), "COMMIT"); code != SQLITE_OK) {
        auto failed = failure(code);
        execute(m_db.get(), "ROLLBACK");
        return failed;
    }
    return std::nullopt;
}

// Returns the id of a probe or target and adds it first if it is new. The insert ignores a name
// that is already there, and the select then finds the row in both cases; the last inserted row id
// would not do, because an ignored insert does not set it. `b` is the second key column, used for
// targets only.
StoreResult<std::int64_t> HistoryStore::name_id(
    Statement& insert, Statement& select, std::string_view a, std::optional<std::string_view> b)
{
    insert.bind(1, a);
    select.bind(1, a);
    if (b) {
        insert.bind(2, *b);
        select.bind(2, *b);
    }
    int code = insert.step();
    // Reset before the code is looked at, so that the shared statement can be used again after a
    // failure too.
    insert.reset();
    if (code != SQLITE_DONE) return failure(code);
    code = select.step();
    // The value has to be read before the reset, which ends the current row. If there was no row,
    // the check below discards it.
    const auto id = select.integer(0);
    select.reset();
    // Finding no row right after a successful insert contradicts the table's own content, so it is
    // reported as corruption.
    if (code != SQLITE_ROW) return failure(code == SQLITE_DONE ? SQLITE_CORRUPT : code);
    return id;
}

// Binds by position, so each number here must match the place of its column in `run_columns`. The
// result is the code of the step: SQLITE_DONE both for a row added and for one ignored.
int HistoryStore::insert_row(const RunRow& row, std::int64_t probe_id, std::int64_t target_id)
{
    auto& insert = m_insert_run;
    insert.bind(1, row.run_id).bind(2, row.started_unix_ms).bind(3, row.ended_unix_ms);
    // An unknown interface is stored as NULL, not as an empty text.
    if (row.interface_name.empty())
        insert.bind_null(4);
    else
        insert.bind(4, std::string_view(row.interface_name));
    insert.bind(5, std::int64_t { row.ip_version })
        .bind(6, std::string_view(row.program_version))
        .bind(7, std::string_view(status_name(row.status)))
        .bind(8, row.download_bytes)
        .bind(9, row.upload_bytes)
        .bind(10, row.latency_ms)
        .bind(11, row.jitter_ms)
        .bind(12, row.download_mbps)
        .bind(13, row.upload_mbps)
        .bind(14, row.download_loaded_latency_ms)
        .bind(15, row.download_loaded_jitter_ms)
        .bind(16, row.upload_loaded_latency_ms)
        .bind(17, row.upload_loaded_jitter_ms)
        .bind(18, row.error);
    bind_working(insert, 19, row.download_working);
    bind_working(insert, 24, row.upload_working);
    insert.bind(29, std::string_view(source_name(row.source))).bind(30, row.client_address);
    insert.bind(31, probe_id).bind(32, target_id);
    const int code = insert.step();
    insert.reset();
    return code;
}

// Writes one run, with its probe and target, inside the caller's transaction. `added` is set only
// on success, and is false when the insert was ignored. The summary blocks are left to the caller,
// so that an import can update them once for all its rows.
std::optional<StoreFailure> HistoryStore::write_row(const RunRow& row, bool& added)
{
    // The statements are prepared at the first write and then kept, so an import of many rows does
    // not parse them again for each.
    if (!m_insert_run.ok()) {
        m_insert_probe = Statement(m_db.get(), "INSERT OR IGNORE INTO probes (name) VALUES (?1)");
        m_select_probe = Statement(m_db.get(), "SELECT id FROM probes WHERE name = ?1");
        m_insert_target = Statement(
            m_db.get(), "INSERT OR IGNORE INTO targets (download_url, upload_url) VALUES (?1, ?2)");
        m_select_target
            = Statement(m_db.get(), "SELECT id FROM targets WHERE download_url = ?1 AND upload_url = ?2");
        m_insert_run = Statement(m_db.get(), insert_run_sql());
        if (!m_insert_run.ok() || !m_select_target.ok() || !m_select_probe.ok())
            return failure(sqlite3_errcode(m_db.get()));
    }
    // The run refers to its probe and target by id, so both rows must exist before the run is
    // inserted.
    const auto probe = name_id(m_insert_probe, m_select_probe, row.probe, std::nullopt);
    if (const auto* failed = std::get_if<StoreFailure>(&probe)) return *failed;
    const auto target = name_id(m_insert_target, m_select_target, row.download_url, row.upload_url);
    if (const auto* failed = std::get_if<StoreFailure>(&target)) return *failed;
    const int code = insert_row(row, std::get<std::int64_t>(probe), std::get<std::int64_t>(target));
    if (code != SQLITE_DONE) return failure(code);
    // Counts the rows of the latest INSERT, UPDATE or DELETE, here the run's own insert. It must
    // be read before the blocks are updated, as other writes would replace it.
    added = sqlite3_changes(m_db.get()) > 0;
    return std::nullopt;
}

// To be called inside the transaction that changed the runs, so that no reader sees blocks that
// disagree with them.
std::optional<StoreFailure> HistoryStore::update_blocks()
{
    const int code = update_run_blocks(m_db.get());
    if (code == SQLITE_OK) return std::nullopt;
    return failure(code);
}

// A run that is already stored counts as success here; add is the variant that tells the two
// apart.
std::optional<StoreFailure> HistoryStore::record(const RunRow& row)
{
    bool added = false;
    return in_transaction([&] {
        auto failed = write_row(row, added);
        return failed ? failed : update_blocks();
    });
}

StoreResult<bool> HistoryStore::add(const RunRow& row)
{
    bool added = false;
    auto failed = in_transaction([&] {
        auto written = write_row(row, added);
        // An ignored row changes no run, so the block update is skipped.
        return written || !added ? written : update_blocks();
    });
    if (failed) return *failed;
    return added;
}

// All rows share one transaction: a failure at any row undoes those before it and returns the
// failure in place of the counts. With three rows of which one is already stored, the answer is
// two added and one skipped.
StoreResult<ImportCount> HistoryStore::import(const std::vector<RunRow>& rows)
{
    ImportCount count;
    auto failed = in_transaction([&]() -> std::optional<StoreFailure> {
        for (const auto& row : rows) {
            bool added = false;
            if (auto failure = write_row(row, added)) return failure;
            ++(added ? count.added : count.skipped);
        }
        return update_blocks();
    });
    if (failed) return *failed;
    return count;
}

// Reads the rest of the statement with read_run, so the select must begin with the columns of
// select_runs_from in their order. An error midway drops the rows already read.
StoreResult<std::vector<RunRow>> HistoryStore::collect_rows(Statement& select)
{
    std::vector<RunRow> rows;
    int code = SQLITE_ROW;
    while ((code = select.step()) == SQLITE_ROW)
        rows.push_back(read_run(select));
    if (code != SQLITE_DONE) return failure(code);
    return rows;
}

StoreResult<std::vector<RunRow>> HistoryStore::list(const RunFilter& filter)
{
    Statement select(m_db.get(), select_runs_sql());
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    select.bind(1, filter.since_unix_ms)
        .bind(2, filter.until_unix_ms)
        .bind(3, filter.probe)
        .bind(4, filter.target);
    return collect_rows(select);
}

// Gives the newest `count` runs of a probe, oldest first. With starts 10, 20, 30 and 40 and a
// count of 2, the query yields 40 and 30, and the reversal returns 30 and 40. Sorting upwards in
// SQL would make the limit keep the oldest runs.
StoreResult<std::vector<RunRow>> HistoryStore::latest(const std::string& probe, std::size_t count)
{
    // Newest first through the (probe, time) index, so that the cost does not grow with the history.
    Statement select(m_db.get(),
        select_runs_from() + "WHERE p.name = ?1 ORDER BY started_unix_ms DESC, r.id DESC LIMIT ?2");
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    select.bind(1, std::string_view(probe)).bind(2, static_cast<std::int64_t>(count));
    auto rows = collect_rows(select);
    if (auto* newest_first = std::get_if<std::vector<RunRow>>(&rows))
        std::reverse(newest_first->begin(), newest_first->end());
    return rows;
}

// Gives at most one run for each pair of probe and target. The inner DISTINCT lists the pairs with
// a run since the given time, and the subquery then picks the newest run of each. Skipped runs are
// left out in both places: a pair with only skipped runs in the window does not appear, and a skip
// does not hide the last real run. The limit cuts the list in name order, not by age.
StoreResult<std::vector<RunRow>> HistoryStore::last_runs(std::int64_t since_unix_ms, std::size_t count)
{
    // Each pair's newest run through the (probe, time) index, for the pairs seen in the window.
    Statement select(m_db.get(),
        select_runs_from()
            + "WHERE r.id IN (SELECT (SELECT n.id FROM runs n WHERE n.probe_id = k.probe_id "
              "AND n.target_id = k.target_id AND n.status <> 'skipped' "
              "ORDER BY n.started_unix_ms DESC, n.id DESC LIMIT 1) "
              "FROM (SELECT DISTINCT probe_id, target_id FROM runs WHERE started_unix_ms >= ?1 "
              "AND status <> 'skipped') k) "
              "ORDER BY p.name, t.download_url, t.upload_url LIMIT ?2");
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    select.bind(1, since_unix_ms).bind(2, static_cast<std::int64_t>(count));
    return collect_rows(select);
}

// Removes the runs that started strictly before the given time; one that started exactly then
// stays. The DELETE names only the runs table.
StoreResult<std::int64_t> HistoryStore::prune(std::int64_t before_unix_ms)
{
    std::int64_t removed = 0;
    auto failed = in_transaction([&]() -> std::optional<StoreFailure> {
        Statement remove(m_db.get(), "DELETE FROM runs WHERE started_unix_ms < ?1");
        if (!remove.ok()) return failure(sqlite3_errcode(m_db.get()));
        remove.bind(1, before_unix_ms);
        if (const int code = remove.step(); code != SQLITE_DONE) return failure(code);
        // Taken before update_blocks, whose own writes could change the count.
        removed = sqlite3_changes64(m_db.get());
        return update_blocks();
    });
    if (failed) return *failed;
    return removed;
}

// Three outcomes: the value, an empty optional when the name was never set, or a failure.
StoreResult<std::optional<std::string>> HistoryStore::setting(const std::string& name)
{
    Statement select(m_db.get(), "SELECT value FROM settings WHERE name = ?1");
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    select.bind(1, std::string_view(name));
    const int code = select.step();
    if (code == SQLITE_ROW) return std::optional<std::string>(select.text(0));
    if (code == SQLITE_DONE) return std::optional<std::string>();
    return failure(code);
}

std::optional<StoreFailure> HistoryStore::set_setting(const std::string& name, const std::string& value)
{
    return in_transaction([&]() -> std::optional<StoreFailure> {
        Statement upsert(m_db.get(), "INSERT OR REPLACE INTO settings (name, value) VALUES (?1, ?2)");
        if (!upsert.ok()) return failure(sqlite3_errcode(m_db.get()));
        upsert.bind(1, std::string_view(name)).bind(2, std::string_view(value));
        if (const int code = upsert.step(); code != SQLITE_DONE) return failure(code);
        return std::nullopt;
    });
}

// A setting that was never stored leaves its side of the plan empty, which differs from a stored
// 0.
StoreResult<Plan> HistoryStore::plan()
{
    Plan plan;
    for (auto [name, slot] :
        { std::pair { "plan_down_mbps", &plan.down_mbps }, { "plan_up_mbps", &plan.up_mbps } }) {
        auto value = setting(name);
        if (auto* failed = std::get_if<StoreFailure>(&value)) return std::move(*failed);
        // The text is what set_plan wrote with std::to_string, so 94.5 is stored as "94.500000".
        // strtod reads a text that is no number as 0.
        if (const auto& text = std::get<std::optional<std::string>>(value))
            *slot = std::strtod(text->c_str(), nullptr);
    }
    return plan;
}

// A side that is absent keeps its stored value, so the download can be changed alone. Each side is
// a transaction of its own: if the second fails, the first stays written.
std::optional<StoreFailure> HistoryStore::set_plan(const Plan& plan)
{
    if (plan.down_mbps)
        if (auto failed = set_setting("plan_down_mbps", std::to_string(*plan.down_mbps))) return failed;
    if (plan.up_mbps)
        if (auto failed = set_setting("plan_up_mbps", std::to_string(*plan.up_mbps))) return failed;
    return std::nullopt;
}

// Returns false when the insert was ignored; the entry already stored then keeps its kind, digest
// and creation time.
StoreResult<bool> HistoryStore::add_token(const TokenEntry& token)
{
    bool added = false;
    auto failed = in_transaction([&]() -> std::optional<StoreFailure> {
        Statement insert(m_db.get(),
            "INSERT OR IGNORE INTO tokens (name, kind, sha256, created_unix_ms) VALUES (?1, ?2, ?3, ?4)");
        if (!insert.ok()) return failure(sqlite3_errcode(m_db.get()));
        insert.bind(1, std::string_view(token.name))
            .bind(2, std::string_view(token.kind == TokenKind::Read ? "read" : "probe"))
            .bind(3, std::string_view(token.sha256))
            .bind(4, token.created_unix_ms);
        if (const int code = insert.step(); code != SQLITE_DONE) return failure(code);
        added = sqlite3_changes(m_db.get()) > 0;
        return std::nullopt;
    });
    if (failed) return *failed;
    return added;
}

StoreResult<std::vector<TokenEntry>> HistoryStore::tokens()
{
    Statement select(m_db.get(), "SELECT name, kind, sha256, created_unix_ms FROM tokens ORDER BY name");
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    std::vector<TokenEntry> tokens;
    int code = SQLITE_ROW;
    // Any stored kind other than "read" comes back as a probe token.
    while ((code = select.step()) == SQLITE_ROW)
        tokens.push_back({ select.text(0), select.text(1) == "read" ? TokenKind::Read : TokenKind::Probe,
            select.text(2), select.integer(3) });
    if (code != SQLITE_DONE) return failure(code);
    return tokens;
}

// Returns false when no token has that name, which is not a failure.
StoreResult<bool> HistoryStore::revoke_token(const std::string& name)
{
    bool removed = false;
    auto failed = in_transaction([&]() -> std::optional<StoreFailure> {
        Statement remove(m_db.get(), "DELETE FROM tokens WHERE name = ?1");
        if (!remove.ok()) return failure(sqlite3_errcode(m_db.get()));
        remove.bind(1, std::string_view(name));
        if (const int code = remove.step(); code != SQLITE_DONE) return failure(code);
        removed = sqlite3_changes(m_db.get()) > 0;
        return std::nullopt;
    });
    if (failed) return *failed;
    return removed;
}

// Queueing an entry that is already there succeeds and keeps its first queue time.
std::optional<StoreFailure> HistoryStore::queue_for_sending(
    std::int64_t run_id, const std::string& url, std::int64_t now_unix_ms)
{
    return in_transaction([&]() -> std::optional<StoreFailure> {
        Statement insert(
            m_db.get(), "INSERT OR IGNORE INTO outbox (run_id, url, queued_unix_ms) VALUES (?1, ?2, ?3)");
        if (!insert.ok()) return failure(sqlite3_errcode(m_db.get()));
        insert.bind(1, run_id).bind(2, std::string_view(url)).bind(3, now_unix_ms);
        if (const int code = insert.step(); code != SQLITE_DONE) return failure(code);
        return std::nullopt;
    });
}

// Gives the oldest queued runs first, up to `count`. Reading does not take them off the queue:
// they come back on the next call until unqueue removes them.
StoreResult<std::vector<RunRow>> HistoryStore::queued_runs(const std::string& url, std::size_t count)
{
    // A queued run that was pruned meanwhile is gone from the runs, and so from the queue's answer.
    Statement select(m_db.get(),
        select_runs_from()
            + "WHERE r.run_id IN (SELECT run_id FROM outbox WHERE url = ?1) ORDER BY started_unix_ms, r.id "
              "LIMIT ?2");
    if (!select.ok()) return failure(sqlite3_errcode(m_db.get()));
    select.bind(1, std::string_view(url)).bind(2, static_cast<std::int64_t>(count));
    return collect_rows(select);
}

// Matches the run id alone, whatever the URL, and succeeds even if the run was not queued.
std::optional<StoreFailure> HistoryStore::unqueue(std::int64_t run_id)
{
    return in_transaction([&]() -> std::optional<StoreFailure> {
        Statement remove(m_db.get(), "DELETE FROM outbox WHERE run_id = ?1");
        if (!remove.ok()) return failure(sqlite3_errcode(m_db.get()));
        remove.bind(1, run_id);
        if (const int code = remove.step(); code != SQLITE_DONE) return failure(code);
        return std::nullopt;
    });
}

// With HOME at "/home/user" and no XDG_STATE_HOME the result is
// "/home/user/.local/state/brisklane/history.sqlite3". A relative XDG_STATE_HOME is ignored, as
// the XDG rules ask. With neither variable usable, the path is relative to the working directory.
std::string default_history_path()
{
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        state = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        state = std::filesystem::path(home) / ".local" / "state";
    else
        state = ".";
    return (state / "brisklane" / "history.sqlite3").string();
}

// Dropping the lowest bit of the 64 leaves a value from 0 to 2^63 - 1, which fits SQLite's signed
// integers without turning negative. Each thread seeds its own generator on first use, so no lock
// is needed.
std::int64_t new_run_id()
{
    static thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device() };
        return std::mt19937_64(seed);
    }();
    return static_cast<std::int64_t>(generator() >> 1);
}

} // namespace brisklane::history
