#pragma once

#include "history/run_row.hpp"
#include "history/sqlite.hpp"
#include "history/store_failure.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::history {

// The schema this program writes. A file at a higher version was written by a newer program and
// is refused untouched; a lower one is copied aside and migrated.
inline constexpr int schema_version = 4;

// Which runs a listing takes; none leaves that side open.
struct RunFilter {
    std::optional<std::int64_t> since_unix_ms; // started at or after
    std::optional<std::int64_t> until_unix_ms; // started before
    std::optional<std::string> probe; // exactly this probe name
    std::optional<std::string> target; // a download or upload URL containing this text
};

// The line the user pays for, in megabits per second.
struct Plan {
    std::optional<double> down_mbps;
    std::optional<double> up_mbps;
};

// What a token lets its holder do on a server: send runs (a probe) or read them.
enum class TokenKind { Probe, Read };

struct TokenEntry {
    std::string name;
    TokenKind kind = TokenKind::Probe;
    std::string sha256; // the token's hash in hex; the token itself is never kept
    std::int64_t created_unix_ms = 0;
};

struct ImportCount {
    std::size_t added = 0;
    std::size_t skipped = 0; // already in the store, by run id
};

struct OpenSettings {
    bool read_only = false;
    // How long a write waits for another writer before the file counts as locked. Recorders write
    // one short transaction each, so a wait this long means something holds the file.
    std::chrono::milliseconds busy_wait { 10000 };
};

// The history file: one row per run, in WAL mode so that readers never block the recorder and a
// killed writer leaves at most its own transaction behind. One object per thread.
class HistoryStore {
public:
    // Opens (creating when writable) the file at `path`, migrating an older schema after a copy
    // beside it (`<path>.v<N>.bak`, by VACUUM INTO) and refusing a newer one untouched.
    [[nodiscard]] static StoreResult<HistoryStore> open(const std::string& path, OpenSettings settings = {});

    // Writes the run in one transaction.
    [[nodiscard]] std::optional<StoreFailure> record(const RunRow& row);
    // Writes the run unless one of its id is kept already; whether it was new.
    [[nodiscard]] StoreResult<bool> add(const RunRow& row);
    // Adds the runs whose ids the store lacks, in one transaction.
    [[nodiscard]] StoreResult<ImportCount> import(const std::vector<RunRow>& rows);
    // Runs in the order they started.
    [[nodiscard]] StoreResult<std::vector<RunRow>> list(const RunFilter& filter);
    // The newest `count` runs of a probe, oldest first.
    [[nodiscard]] StoreResult<std::vector<RunRow>> latest(const std::string& probe, std::size_t count);
    // The newest run, skipped ones aside, of each probe and target pair that has run since the
    // time; at most `count` pairs, by probe and target.
    [[nodiscard]] StoreResult<std::vector<RunRow>> last_runs(std::int64_t since_unix_ms, std::size_t count);
    // Deletes the runs that started before the time; returns how many.
    [[nodiscard]] StoreResult<std::int64_t> prune(std::int64_t before_unix_ms);

    [[nodiscard]] StoreResult<Plan> plan();
    [[nodiscard]] std::optional<StoreFailure> set_plan(const Plan& plan);
    // A small named value the front ends keep with the runs (alert state, back-off).
    [[nodiscard]] StoreResult<std::optional<std::string>> setting(const std::string& name);
    [[nodiscard]] std::optional<StoreFailure> set_setting(const std::string& name, const std::string& value);

    // The tokens that may send runs to a server or read them, each kept as its SHA-256 alone.
    // Adding fails with false when the name is taken; revoking with false when none has it.
    [[nodiscard]] StoreResult<bool> add_token(const TokenEntry& token);
    [[nodiscard]] StoreResult<std::vector<TokenEntry>> tokens();
    [[nodiscard]] StoreResult<bool> revoke_token(const std::string& name);

    // A probe's runs still to be sent to the server at `url`, kept until it has them.
    [[nodiscard]] std::optional<StoreFailure> queue_for_sending(
        std::int64_t run_id, const std::string& url, std::int64_t now_unix_ms);
    // The queued runs for `url`, oldest first, at most `count`.
    [[nodiscard]] StoreResult<std::vector<RunRow>> queued_runs(const std::string& url, std::size_t count);
    // Takes a run off the queue: sent, or refused for good.
    [[nodiscard]] std::optional<StoreFailure> unqueue(std::int64_t run_id);

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] sqlite3* handle() const { return m_db.get(); }

private:
    HistoryStore(SqliteDb db, std::string path);
    [[nodiscard]] StoreFailure failure(int code) const;
    [[nodiscard]] std::optional<StoreFailure> in_transaction(const auto& work);
    [[nodiscard]] StoreResult<std::int64_t> name_id(
        Statement& insert, Statement& select, std::string_view a, std::optional<std::string_view> b);
    [[nodiscard]] int insert_row(const RunRow& row, std::int64_t probe_id, std::int64_t target_id);
    [[nodiscard]] std::optional<StoreFailure> write_row(const RunRow& row, bool& added);
    // Every run the statement, bound and ready, steps to, in its order.
    [[nodiscard]] StoreResult<std::vector<RunRow>> collect_rows(Statement& select);
    // Packs the runs that the summary's blocks lack, in the transaction that wrote them.
    [[nodiscard]] std::optional<StoreFailure> update_blocks();

    SqliteDb m_db;
    std::string m_path;
    Statement m_insert_probe;
    Statement m_select_probe;
    Statement m_insert_target;
    Statement m_select_target;
    Statement m_insert_run;
};

// The default file: $XDG_STATE_HOME/brisklane/history.sqlite3, or under ~/.local/state.
[[nodiscard]] std::string default_history_path();

// A fresh random run id (63 bits, positive).
[[nodiscard]] std::int64_t new_run_id();

// The SQL that takes a file from version `to - 1` to `to`; the tests build old files with it.
[[nodiscard]] const char* migration_to(int to);

} // namespace brisklane::history
