#pragma once

#include "history/pg/pg_pool.hpp"
#include "history/server_store.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace brisklane::history::pg {

// The schema this program writes into a PostgreSQL database: the history file's tables, in
// PostgreSQL's words, at the same version numbers.
inline constexpr int pg_schema_version = 4;

// Whether `where` names a PostgreSQL database (postgresql:// or postgres://) rather than a file.
[[nodiscard]] bool is_database_url(std::string_view where);

// The SQL that takes a database from version `to - 1` to `to`.
[[nodiscard]] const char* pg_migration_to(int to);

// A server's history in a PostgreSQL database that several servers may share: each run is one
// statement, so two servers adding the same run keep it once, and every statement is prepared on
// each connection of the pool.
class PgServerStore final : public ServerStore {
public:
    // Connects once, brings the schema up to date (one server at a time, under an advisory lock),
    // and keeps `connections` connections for the callers.
    [[nodiscard]] static StoreResult<std::unique_ptr<PgServerStore>> open(
        const std::string& url, std::size_t connections);

    explicit PgServerStore(const std::string& url, std::size_t connections);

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
    [[nodiscard]] std::size_t concurrency() const override { return m_pool.size(); }

private:
    [[nodiscard]] StoreResult<bool> changed_a_row(const std::string& name, const Parameters& parameters);
    [[nodiscard]] StoreResult<std::vector<RunRow>> runs(
        const std::string& name, const Parameters& parameters);

    PgPool m_pool;
};

} // namespace brisklane::history::pg
