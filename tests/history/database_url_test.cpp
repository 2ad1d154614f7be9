#include "history/pg/pg_store.hpp"

#include <gtest/gtest.h>

namespace brisklane::history::pg {
namespace {

TEST(DatabaseUrl, NamesPostgresqlByItsSchemesAlone)
{
    EXPECT_TRUE(is_database_url("postgresql://db.example/history"));
    EXPECT_TRUE(is_database_url("postgres:///history?host=/run/postgresql"));
    for (const char* file : { "history.sqlite3", "/var/lib/postgresql://x", "postgresql:/x", "" })
        EXPECT_FALSE(is_database_url(file)) << file;
}

// The URL is printed at start and in every failure the log keeps; a password must never be.
TEST(DatabaseUrl, ShowsNoPassword)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        { "postgresql://brisk:s3cret@db.example:5432/history",
            "postgresql://brisk:***@db.example:5432/history" },
        { "postgres://brisk@db.example/history", "postgres://brisk@db.example/history" },
        { "postgresql:///history?host=/run/pg&password=s3cret&user=x",
            "postgresql:///history?host=/run/pg&password=***&user=x" },
        { "postgresql://a:b@h/d?password=c", "postgresql://a:***@h/d?password=***" },
        { "postgresql:///history", "postgresql:///history" },
        { "postgresql://h:5432/d?application_name=a@b", "postgresql://h:5432/d?application_name=a@b" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
}

} // namespace
} // namespace brisklane::history::pg
