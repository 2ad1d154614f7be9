#include "history/pg/pg_pool.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brisklane::history::pg {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds first_backoff = 250ms;
constexpr std::chrono::milliseconds longest_backoff = 30s;

} // namespace

std::string shown_url(const std::string& url)
{
    // postgresql://user:secret@host/db keeps its user and hides the secret; a password=... among
    // the parameters likewise.
    std::string shown = url;
    const auto scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const auto authority_end = shown.find_first_of("/?", scheme + 3);
        const auto at = shown.rfind('@', authority_end);
        const auto colon = shown.find(':', scheme + 3);
        if (at != std::string::npos && at > scheme && colon < at)
            shown.replace(colon + 1, at - colon - 1, "***");
    }
    for (auto found = shown.find("password="); found != std::string::npos;
         found = shown.find("password=", found + 1)) {
        const auto end = shown.find_first_of("& ", found);
        shown.replace(found + 9, (end == std::string::npos ? shown.size() : end) - found - 9, "***");
    }
    return shown;
}

PgConnection connect_to(const std::string& url)
{
    // The URL's own settings come last and win over these defaults: a database that does not
    // answer within seconds is down for our purpose, and a peer that vanishes from the network is
    // noticed by the keepalives rather than a query waiting for ever. The database's notices
    // (a table that exists already) are for its own log, not the server's.
    static constexpr std::array keywords { "connect_timeout", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "application_name", "options", "dbname",
        static_cast<const char*>(nullptr) };
    const std::array values { "5", "10", "5", "3", "20000", "brisklane-server",
        "-c client_min_messages=warning", url.c_str(), static_cast<const char*>(nullptr) };
    return PgConnection(libpq().connectdb_params(keywords.data(), values.data(), 1));
}

std::string error_line(PGconn* connection)
{
    std::string text = connection != nullptr ? libpq().error_message(connection) : "out of memory";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "the connection was lost" : text;
}

PgPool::PgPool(std::string url, std::size_t size, std::vector<PreparedStatement> statements)
    : m_url(std::move(url))
    , m_statements(std::move(statements))
    , m_slots(std::max<std::size_t>(size, 1))
    , m_backoff(first_backoff)
{
}

StoreFailure PgPool::failure(const std::string& why) const
{
    return { StoreProblem::Unavailable, "history database " + shown_url(m_url) + ": " + why };
}

std::size_t PgPool::borrow()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            if (!m_slots[i].lent) {
                m_slots[i].lent = true;
                return i;
            }
        m_freed.wait(lock);
    }
}

void PgPool::give_back(std::size_t slot, PgConnection connection)
{
    {
        const std::lock_guard lock(m_mutex);
        m_slots[slot].connection = std::move(connection);
        m_slots[slot].lent = false;
    }
    m_freed.notify_one();
}

StoreResult<PgConnection> PgPool::connected(PgConnection connection)
{
    if (connection && libpq().status(connection.get()) == CONNECTION_OK) return connection;
    if (const auto loaded = load_libpq(); !loaded) return failure(loaded.error());
    {
        const std::lock_guard lock(m_mutex);
        if (std::chrono::steady_clock::now() < m_retry_at)
            return failure("unreachable; trying again in a moment");
    }
    connection = connect_to(m_url);
    std::optional<std::string> problem;
    if (libpq().status(connection.get()) != CONNECTION_OK) problem = error_line(connection.get());
    for (const auto& statement : m_statements) {
        if (problem) break;
        const PgResult prepared(
            libpq().prepare(connection.get(), statement.name.c_str(), statement.sql.c_str(), 0, nullptr));
        if (libpq().result_status(prepared.get()) != PGRES_COMMAND_OK) problem = error_line(connection.get());
    }
    const std::lock_guard lock(m_mutex);
    if (!problem) {
        m_backoff = first_backoff;
        return connection;
    }
    m_retry_at = std::chrono::steady_clock::now() + m_backoff;
    m_backoff = std::min(m_backoff * 2, longest_backoff);
    return failure(*problem);
}

StoreResult<PgResult> PgPool::run(const std::string& name, const Parameters& parameters)
{
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters)
        values.push_back(parameter ? parameter->c_str() : nullptr);
    const auto slot = borrow();
    // A connection kept from before may have been cut while it waited (the database restarted):
    // that is no failure of the request, which gets one more try on a fresh connection. A run is
    // keyed by its id, so should the first try have been stored after all, the second keeps it once.
    for (bool kept = m_slots[slot].connection != nullptr;; kept = false) {
        auto ready = connected(std::move(m_slots[slot].connection));
        if (auto* failed = std::get_if<StoreFailure>(&ready)) {
            give_back(slot, nullptr);
            return std::move(*failed);
        }
        auto connection = std::move(std::get<PgConnection>(ready));
        PgResult result(libpq().exec_prepared(connection.get(), name.c_str(), static_cast<int>(values.size()),
            values.data(), nullptr, nullptr, 0));
        const auto status = libpq().result_status(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            give_back(slot, std::move(connection));
            return result;
        }
        auto failed = failure(error_line(connection.get()));
        if (libpq().status(connection.get()) == CONNECTION_OK) {
            give_back(slot, std::move(connection));
            return failed;
        }
        // A broken connection is dropped; the next caller on this slot connects again.
        if (!kept) {
            give_back(slot, nullptr);
            return failed;
        }
    }
}

} // namespace brisklane::history::pg
