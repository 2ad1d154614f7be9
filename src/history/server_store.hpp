#pragma once

#include "history/chart_runs.hpp"
#include "history/history_store.hpp"

#include <memory>
#include <string>
#include <vector>

namespace brisklane::history {

// What a server needs of its history, whichever database keeps it: a run added once, the tokens,
// the runs for its chart, its exports and its report, and the plan. Each call either does its work
// whole or says what kept it from doing it; none leaves half a run behind.
class ServerStore {
public:
    virtual ~ServerStore() = default;

    // Writes the run unless one of its id is kept already; whether it was new.
    [[nodiscard]] virtual StoreResult<bool> add(const RunRow& row) = 0;
    // Runs in the order they started.
    [[nodiscard]] virtual StoreResult<std::vector<RunRow>> list(const RunFilter& filter) = 0;
    // The newest run, skipped ones aside, of each probe and target pair that has run since the
    // time; at most `count` pairs, by probe and target.
    [[nodiscard]] virtual StoreResult<std::vector<RunRow>> last_runs(
        std::int64_t since_unix_ms, std::size_t count)
        = 0;
    // The runs the filter takes (its target is not read), for a chart.
    [[nodiscard]] virtual StoreResult<ChartRuns> chart_runs(const RunFilter& filter) = 0;

    [[nodiscard]] virtual StoreResult<Plan> plan() = 0;
    [[nodiscard]] virtual std::optional<StoreFailure> set_plan(const Plan& plan) = 0;

    // Adding fails with false when the name is taken; revoking with false when none has it.
    [[nodiscard]] virtual StoreResult<bool> add_token(const TokenEntry& token) = 0;
    [[nodiscard]] virtual StoreResult<std::vector<TokenEntry>> tokens() = 0;
    [[nodiscard]] virtual StoreResult<bool> revoke_token(const std::string& name) = 0;

    // How many callers may use the store at once, each on its own thread: an SQLite file takes one
    // writer at a time, so more threads would only queue at its lock.
    [[nodiscard]] virtual std::size_t concurrency() const = 0;
};

// The history file of `HistoryStore` as a server's store.
class SqliteServerStore final : public ServerStore {
public:
    explicit SqliteServerStore(HistoryStore store);

    [[nodiscard]] StoreResult<bool> add(const RunRow& row) override;
    [[nodiscard]] StoreResult<std::vector<RunRow>> list(const RunFilter& filter) override;
    [[nodiscard]] StoreResult<std::vector<RunRow>> last_runs(
        std::int64_t since_unix_ms, std::size_t count) override;
    [[nodiscard]] StoreResult<ChartRuns> chart_runs(const RunFilter& filter) override;
    [[nodiscard]] StoreResult<Plan> plan() override;
    [[nodiscard]] std::optional<StoreFailure> set_plan(const Plan& plan) override;
    [[nodiscard]] StoreResult<bool> add_token(const TokenEntry& token) override;
    [[nodiscard]] StoreResult<std::vector<TokenEntry>> tokens() override;
    [[nodiscard]] StoreResult<bool> revoke_token(const std::string& name) override;
    [[nodiscard]] std::size_t concurrency() const override { return 1; }

private:
    HistoryStore m_store;
};

} // namespace brisklane::history
