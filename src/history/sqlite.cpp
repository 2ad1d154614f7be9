/*
 * Wraps SQLite's C calls for the history store: preparing a statement, binding its parameters,
 * stepping it, reading its columns and turning result codes into failures. A caller checks ok(),
 * binds, steps, reads columns while a step gives SQLITE_ROW, then resets before binding again.
 * Parameters count from 1 and columns from 0, as in SQLite.
 */
#include "history/sqlite.hpp"

#include <cerrno>
#include <climits>

namespace brisklane::history {

namespace {

// SQLite takes these lengths as int. A larger size is capped at INT_MAX, since a negative length
// would make SQLite read on to a terminating NUL, which a string_view need not have.
int text_length(std::string_view text)
{
    return text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

} // namespace

// When preparing fails the statement stays null, which is what ok() reports.
Statement::Statement(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), text_length(sql), SQLITE_PREPARE_PERSISTENT, &prepared, nullptr)
        == SQLITE_OK)
        m_statement.reset(prepared);
    else
        sqlite3_finalize(prepared);
}

Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_statement.get(), index, value);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    sqlite3_bind_double(m_statement.get(), index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    // SQLITE_STATIC: the text outlives the step that follows (see the class comment).
    sqlite3_bind_text(m_statement.get(), index, text.data(), text_length(text), SQLITE_STATIC);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<double>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

// Bound without a copy, like text: the bytes must stay in place and unchanged until the step is
// done.
Statement& Statement::bind_blob(int index, const void* data, std::size_t bytes)
{
    sqlite3_bind_blob64(m_statement.get(), index, data, bytes, SQLITE_STATIC);
    return *this;
}

Statement& Statement::bind_null(int index)
{
    sqlite3_bind_null(m_statement.get(), index);
    return *this;
}

int Statement::step()
{
    return sqlite3_step(m_statement.get());
}

// sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter left unbound
// next time is then NULL, not the last row's value or a pointer to text since gone.
void Statement::reset()
{
    sqlite3_reset(m_statement.get());
    sqlite3_clear_bindings(m_statement.get());
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement.get(), column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(m_statement.get(), column);
}

std::string Statement::text(int column) const
{
    // The text is fetched before its length: the fetch may convert the value, and the length then
    // counts the converted bytes.
    const auto* bytes = sqlite3_column_text(m_statement.get(), column);
    const int length = sqlite3_column_bytes(m_statement.get(), column);
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

char Statement::first_byte(int column) const
{
    const auto* bytes = sqlite3_column_text(m_statement.get(), column);
    return bytes == nullptr ? '\0' : static_cast<char>(bytes[0]);
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_statement.get(), column) == SQLITE_NULL;
}

// NULL is tested first because SQLite reads it as 0, which would pass for a measured figure.
std::optional<double> Statement::optional_real(int column) const
{
    if (is_null(column)) return std::nullopt;
    return real(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const
{
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::optional<std::string> Statement::optional_text(int column) const
{
    if (is_null(column)) return std::nullopt;
    return text(column);
}

StoreProblem problem_of(int code)
{
    // The low byte is the primary code; extended codes add detail above it. SQLITE_BUSY_SNAPSHOT,
    // 517, gives 5, SQLITE_BUSY, and so counts as Locked.
    switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return StoreProblem::ReadOnly;
    case SQLITE_FULL:
        return StoreProblem::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreProblem::Locked;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreProblem::Corrupt;
    default:
        return StoreProblem::Unavailable;
    }
}

StoreFailure failure_of(sqlite3* db, int code, const std::string& path)
{
    auto problem = problem_of(code);
    // SQLite says SQLITE_FULL only when it sees the disk full itself; a write that the system
    // refuses for want of space (or of quota) comes as an I/O error, with the system's reason kept.
    if (problem == StoreProblem::Unavailable && db != nullptr
        && (sqlite3_system_errno(db) == ENOSPC || sqlite3_system_errno(db) == EDQUOT))
        problem = StoreProblem::Full;
    // Without a handle only the code's general text is available. Either text survives just for
    // Unavailable; the other kinds replace it below.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    switch (problem) {
    case StoreProblem::ReadOnly:
        why = "the file or its folder is read-only";
        break;
    case StoreProblem::Full:
        why = "the disk is full";
        break;
    case StoreProblem::Locked:
        why = "another program kept it locked";
        break;
    case StoreProblem::Corrupt:
        why = "the file is damaged or not a history file";
        break;
    default:
        break;
    }
    return StoreFailure { problem, "history file " + path + ": " + why };
}

// Stops at the first statement that fails; earlier ones keep their effect unless the caller has a
// transaction open to roll back.
int execute(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

} // namespace brisklane::history
