#include "history/pg/libpq.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisklane::history::pg {
namespace {

TEST(Libpq, LoadsEveryFunctionTheStoreCalls)
{
    const auto loaded = load_libpq_from(libpq_file);
    ASSERT_TRUE(loaded) << loaded.error();
    // Each call reaches the library's own code: a connection that was never made reads as bad.
    EXPECT_EQ(loaded->status(nullptr), CONNECTION_BAD);
    EXPECT_EQ(loaded->result_status(nullptr), PGRES_FATAL_ERROR);
    EXPECT_EQ(loaded->ntuples(nullptr), 0);
}

TEST(Libpq, SaysWhyALibraryCannotServe)
{
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        { "libbrisklane-absent.so.0", "cannot load libbrisklane-absent.so.0: " },
        // Loaded, but another library under the name.
        { "libc.so.6", "libc.so.6 has no PQconnectdbParams; it is not libpq" },
    };
    for (const auto& c : cases) {
        const auto loaded = load_libpq_from(c.file);
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_EQ(loaded.error().substr(0, std::string(c.says).size()), c.says);
    }
}

} // namespace
} // namespace brisklane::history::pg
