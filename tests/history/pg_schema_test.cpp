#include "history/history_store.hpp"
#include "history/pg/pg_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brisklane::history::pg {
namespace {

// A column as both databases agree on it: the kind of value it holds (by SQLite's own rules for a
// declared type, which read PostgreSQL's names alike) and whether it may be null.
struct Column {
    std::string kind;
    bool not_null = false;

    bool operator==(const Column&) const = default;
};
using Table = std::map<std::string, Column>;
using Tables = std::map<std::string, Table>;

// Tables only the file has: the command line's summary packs its runs there, and no server reads them.
const std::set<std::string> file_only_tables { "run_blocks" };

std::string upper(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

std::string kind_of(std::string_view declared)
{
    const auto type = upper(declared);
    if (type.find("INT") != std::string::npos) return "integer";
    if (type.find("CHAR") != std::string::npos || type.find("TEXT") != std::string::npos) return "text";
    if (type.find("REAL") != std::string::npos || type.find("DOUBLE") != std::string::npos) return "real";
    if (type.find("BLOB") != std::string::npos || type == "BYTEA") return "blob";
    return "unknown type " + type;
}

// The file's tables as SQLite itself reports them, after the migrations up to `version`.
Tables file_tables(int version)
{
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    const SqliteDb db(raw);
    for (int to = 1; to <= version; ++to)
        EXPECT_EQ(execute(db.get(), migration_to(to)), SQLITE_OK) << sqlite3_errmsg(db.get());
    Tables tables;
    Statement names(
        db.get(), "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%'");
    while (names.step() == SQLITE_ROW) {
        const auto name = names.text(0);
        Statement columns(db.get(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)");
        columns.bind(1, std::string_view(name));
        auto& table = tables[name];
        while (columns.step() == SQLITE_ROW)
            table[columns.text(0)]
                = { kind_of(columns.text(1)), columns.integer(2) != 0 || columns.integer(3) != 0 };
    }
    return tables;
}

std::vector<std::string> words_of(std::string_view text)
{
    std::istringstream in { std::string(text) };
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// What follows the first `count` words of `text`.
std::string_view after_words(std::string_view text, int count)
{
    std::size_t at = 0;
    for (int word = 0; word < count; ++word) {
        at = text.find_first_not_of(" \t\n", at);
        at = std::min(text.find_first_of(" \t\n", at), text.size());
    }
    return text.substr(at);
}

// The parts of a list split at its commas, leaving those inside parentheses.
std::vector<std::string> items_of(std::string_view list)
{
    std::vector<std::string> items(1);
    int depth = 0;
    for (const char c : list) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0)
            items.emplace_back();
        else
            items.back() += c;
    }
    return items;
}

// One column's definition, "name TYPE [constraints]"; a table's own constraint adds nothing.
void add_column(Table& table, std::string_view definition)
{
    static const std::set<std::string> constraints { "NOT", "NULL", "PRIMARY", "UNIQUE", "REFERENCES",
        "DEFAULT", "GENERATED", "CHECK", "CONSTRAINT", "FOREIGN" };
    const auto words = words_of(definition);
    if (words.empty() || constraints.contains(upper(words[0]))) return;
    std::string type;
    for (std::size_t next = 1; next < words.size() && !constraints.contains(upper(words[next])); ++next)
        type += (type.empty() ? "" : " ") + words[next];
    const auto rest = upper(definition);
    table[words[0]] = { kind_of(type),
        rest.find("NOT NULL") != std::string::npos || rest.find("PRIMARY KEY") != std::string::npos };
}

// One statement of a migration in PostgreSQL's words: a table made or given columns; an index
// changes no column, and anything else is a statement this reading would miss.
void apply_statement(Tables& tables, std::string_view statement)
{
    const auto words = words_of(statement);
    if (words.empty()) return;
    const auto head = upper(words[0] + " " + (words.size() > 1 ? words[1] : ""));
    if (head == "CREATE TABLE" && words.size() > 2) {
        const auto open = statement.find('(');
        const auto close = statement.rfind(')');
        ASSERT_TRUE(open != std::string_view::npos && close > open) << statement;
        auto& table = tables[words[2].substr(0, words[2].find('('))];
        for (const auto& item : items_of(statement.substr(open + 1, close - open - 1)))
            add_column(table, item);
    } else if (head == "ALTER TABLE" && words.size() > 2) {
        for (const auto& item : items_of(after_words(statement, 3))) {
            const auto action = words_of(item);
            ASSERT_TRUE(action.size() > 2 && upper(action[0] + " " + action[1]) == "ADD COLUMN") << item;
            add_column(tables[words[2]], after_words(item, 2));
        }
    } else {
        EXPECT_TRUE(head == "CREATE INDEX" || head == "CREATE UNIQUE")
            << "a statement not read: " << statement;
    }
}

// The database's tables as its migrations up to `version` make them.
Tables database_tables(int version)
{
    Tables tables;
    for (int to = 1; to <= version; ++to) {
        const std::string_view migration = pg_migration_to(to);
        for (std::size_t start = 0; start < migration.size();) {
            const auto end = std::min(migration.find(';', start), migration.size());
            apply_statement(tables, migration.substr(start, end - start));
            start = end + 1;
        }
    }
    return tables;
}

std::string said(const Column* column)
{
    return column == nullptr ? "no such column" : column->kind + (column->not_null ? " not null" : "");
}

// Each way a table of the database differs from the file's, one line each.
std::vector<std::string> differences(const Tables& file, const Tables& database)
{
    std::vector<std::string> lines;
    for (const auto& [name, table] : file)
        if (!database.contains(name) && !file_only_tables.contains(name))
            lines.push_back("table " + name + " is only in the file");
    for (const auto& [name, table] : database) {
        const auto in_file = file.find(name);
        if (in_file == file.end()) {
            lines.push_back("table " + name + " is only in the database");
            continue;
        }
        std::set<std::string> columns;
        for (const auto* side : { &in_file->second, &table })
            for (const auto& [column, kind] : *side)
                columns.insert(column);
        for (const auto& column : columns) {
            const auto a = in_file->second.find(column);
            const auto b = table.find(column);
            const auto* ours = a == in_file->second.end() ? nullptr : &a->second;
            const auto* theirs = b == table.end() ? nullptr : &b->second;
            if (ours == nullptr || theirs == nullptr || !(*ours == *theirs))
                lines.push_back(
                    name + "." + column + ": the file has " + said(ours) + ", the database " + said(theirs));
        }
    }
    return lines;
}

// The two stores keep the same runs, tokens and settings at the same version numbers, so that a
// server can move from a file to a database (or a run be read from either) without a column lost.
TEST(PgSchema, HasTheFilesTablesAndColumnsAtEveryVersion)
{
    ASSERT_EQ(pg_schema_version, schema_version);
    for (int version = 1; version <= schema_version; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const auto file = file_tables(version);
        ASSERT_TRUE(file.contains("runs"));
        std::string lines;
        for (const auto& line : differences(file, database_tables(version)))
            lines += "\n  " + line;
        EXPECT_TRUE(lines.empty()) << "the database's schema has drifted from the file's:" << lines;
    }
}

} // namespace
} // namespace brisklane::history::pg
