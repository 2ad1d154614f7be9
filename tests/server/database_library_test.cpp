#include "support/program_run.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brisklane::server {
namespace {

using namespace std::chrono_literals;

std::string mapped_files(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    return text.str();
}

// libpq and the dozen libraries it brings take megabytes of every server that loads them; only a
// server whose history is in a database has any use for them.
TEST(DatabaseLibrary, OnlyAHistoryInADatabaseLoadsLibpq)
{
    const test::TempFolder folder;
    const std::vector<std::vector<std::string>> cases { {}, { "--history", folder.file("history.sqlite3") } };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no history" : "a history file");
        const test::ServerProcess server(args);
        ASSERT_TRUE(server.started());
        const auto maps = mapped_files(server.pid());
        ASSERT_NE(maps.find("brisklane-server"), std::string::npos) << maps;
        EXPECT_EQ(maps.find("libpq.so"), std::string::npos) << maps;
    }
}

// A database the server cannot reach, and a libpq it cannot load, each end the start with a line
// that names the database and what failed.
TEST(DatabaseLibrary, AStartThatCannotUseTheDatabaseSaysWhy)
{
    const test::TempFolder folder;
    // An empty file where the loader looks first stands for a broken libpq.
    std::ofstream(folder.file("libpq.so.5")).close();
    const auto url = "postgresql:///history?host=" + folder.path().string();
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::string says;
    } cases[] = {
        { "no database at the socket", {},
            "Error: history database " + url + ": connection to server on socket" },
        { "a broken libpq", { "LD_LIBRARY_PATH=" + folder.path().string() },
            "Error: history database " + url + ": cannot load libpq.so.5: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto done = test::run_program(BRISKLANE_SERVER_PATH,
            { "--listen", "127.0.0.1:0", "--history", url }, nullptr, 60s, c.environment);
        EXPECT_NE(done.exit_code, 0);
        EXPECT_EQ(done.err.substr(0, c.says.size()), c.says) << done.err;
        EXPECT_EQ(done.out.find("http://"), std::string::npos) << done.out;
    }
}

} // namespace
} // namespace brisklane::server
