/*
 * Serves a server's store calls from one SQLite history file. Each call goes straight to the
 * HistoryStore held here and its result or failure comes back unchanged, so rules such as refusing
 * a duplicate run are kept there, not here.
 */
#include "history/server_store.hpp"

#include <utility>

namespace brisklane::history {

// Takes the store by value and moves it in, so this object owns it from then on.
SqliteServerStore::SqliteServerStore(HistoryStore store)
    : m_store(std::move(store))
{
}

StoreResult<bool> SqliteServerStore::add(const RunRow& row)
{
    return m_store.add(row);
}

StoreResult<std::vector<RunRow>> SqliteServerStore::list(const RunFilter& filter)
{
    return m_store.list(filter);
}

StoreResult<std::vector<RunRow>> SqliteServerStore::last_runs(std::int64_t since_unix_ms, std::size_t count)
{
    return m_store.last_runs(since_unix_ms, count);
}

// The one call that goes through a free function, which is lent the store for the read.
StoreResult<ChartRuns> SqliteServerStore::chart_runs(const RunFilter& filter)
{
    return read_chart_runs(m_store, filter);
}

StoreResult<Plan> SqliteServerStore::plan()
{
    return m_store.plan();
}

std::optional<StoreFailure> SqliteServerStore::set_plan(const Plan& plan)
{
    return m_store.set_plan(plan);
}

StoreResult<bool> SqliteServerStore::add_token(const TokenEntry& token)
{
    return m_store.add_token(token);
}

StoreResult<std::vector<TokenEntry>> SqliteServerStore::tokens()
{
    return m_store.tokens();
}

StoreResult<bool> SqliteServerStore::revoke_token(const std::string& name)
{
    return m_store.revoke_token(name);
}

} // namespace brisklane::history
