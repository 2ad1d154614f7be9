#pragma once

#include "history/store_failure.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace brisklane::history {

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

// One prepared statement. Text and blob parameters are bound without a copy, so they must outlive
// the statement's next step; every caller binds and steps in one go.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql);

    [[nodiscard]] bool ok() const { return m_statement != nullptr; }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::optional<double>& value);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind_null(int index);
    Statement& bind_blob(int index, const void* data, std::size_t bytes);

    // SQLITE_ROW, SQLITE_DONE or the error code.
    int step();
    // Ready for the next use, with its parameters cleared.
    void reset();

    [[nodiscard]] std::int64_t integer(int column) const;
    [[nodiscard]] double real(int column) const;
    [[nodiscard]] std::string text(int column) const;
    [[nodiscard]] bool is_null(int column) const;
    // The first byte of a text column ('\0' for none or an empty text), without a copy.
    [[nodiscard]] char first_byte(int column) const;
    [[nodiscard]] std::optional<double> optional_real(int column) const;
    [[nodiscard]] std::optional<std::int64_t> optional_integer(int column) const;
    [[nodiscard]] std::optional<std::string> optional_text(int column) const;

private:
    std::unique_ptr<sqlite3_stmt, SqliteFinalize> m_statement;
};

// The kind of failure an SQLite result code stands for.
[[nodiscard]] StoreProblem problem_of(int code);

// "<what> <path>: <why>", with the words a user acts on for each kind.
[[nodiscard]] StoreFailure failure_of(sqlite3* db, int code, const std::string& path);

// Runs statements that return no rows; the result code of the first that failed, or SQLITE_OK.
int execute(sqlite3* db, const char* sql);

} // namespace brisklane::history
