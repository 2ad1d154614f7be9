#pragma once

#include "history/pg/libpq.hpp"
#include "history/store_failure.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisklane::history::pg {

struct PgFinish {
    void operator()(PGconn* connection) const noexcept { libpq().finish(connection); }
};
struct PgClear {
    void operator()(PGresult* result) const noexcept { libpq().clear(result); }
};
using PgConnection = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

// A statement every connection prepares once, under its name, before it is lent.
struct PreparedStatement {
    std::string name;
    std::string sql;
};

// The text values of a statement's parameters, none for SQL's NULL.
using Parameters = std::vector<std::optional<std::string>>;

// The database's URL as a log may show it: without its password.
[[nodiscard]] std::string shown_url(const std::string& url);

// Opens a connection to `url`, with a bound on how long connecting and a silent peer may take;
// only once load_libpq has succeeded.
[[nodiscard]] PgConnection connect_to(const std::string& url);

// The first line of the connection's last error.
[[nodiscard]] std::string error_line(PGconn* connection);

// A fixed number of connections, each on one caller at a time. A connection that breaks is
// dropped, and the next caller connects again; while the database refuses, callers get a failure
// at once, not a wait, and the next attempt comes after a pause that doubles up to half a minute,
// so that a server whose database is down answers its clients at once and does not hammer it.
class PgPool {
public:
    PgPool(std::string url, std::size_t size, std::vector<PreparedStatement> statements);

    // Runs the prepared statement `name` on a free connection; its rows, or why there are none.
    [[nodiscard]] StoreResult<PgResult> run(const std::string& name, const Parameters& parameters);

    [[nodiscard]] std::size_t size() const { return m_slots.size(); }
    [[nodiscard]] const std::string& url() const { return m_url; }

private:
    struct Slot {
        PgConnection connection;
        bool lent = false;
    };

    [[nodiscard]] std::size_t borrow();
    void give_back(std::size_t slot, PgConnection connection);
    [[nodiscard]] StoreResult<PgConnection> connected(PgConnection connection);
    [[nodiscard]] StoreFailure failure(const std::string& why) const;

    std::string m_url;
    std::vector<PreparedStatement> m_statements;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<Slot> m_slots;
    std::chrono::steady_clock::time_point m_retry_at {};
    std::chrono::milliseconds m_backoff;
};

} // namespace brisklane::history::pg
