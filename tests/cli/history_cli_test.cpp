#include "cli/history_export.hpp"
#include "cli/run_history.hpp"
#include "support/program_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace brisklane::cli {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder()
    {
        std::string name = (fs::temp_directory_path() / "brisklane-cli-history-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) m_path = name;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

test::Finished cli(const std::vector<std::string>& args)
{
    return test::run_program(BRISKLANE_CLI_PATH, args);
}

std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Runs are recorded done or failed, listed and exported with their figures, and an export merged
// into another file is merged once.
TEST(HistoryCli, RecordedRunsAreListedExportedAndImportedOnce)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    const auto done = cli({ "-d", server.url("/__down") + "?token=secret", "-u", server.url("/__up"), "-t",
        "5", "--json", "--record", "--history", file, "--probe", "attic" });
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto failed = cli({ "-d", server.url("/missing"), "-u", server.url("/__up"), "-t", "5", "--record",
        "--history", file, "--probe", "attic" });
    ASSERT_EQ(failed.exit_code, 1) << failed.err;

    const auto listed = cli({ "history", "--history", file, "--json", "--probe", "attic", "--since", "1h" });
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto runs = json_lines(listed.out);
    ASSERT_EQ(runs.size(), 2U);
    const auto printed = nlohmann::json::parse(done.out);
    EXPECT_EQ(runs[0]["status"], "done");
    EXPECT_EQ(runs[0]["download_mbps"], printed["download_mbps"]);
    EXPECT_EQ(runs[0]["latency_ms"], printed["latency_ms"]);
    EXPECT_EQ(runs[0]["download_url"], server.url("/__down")); // no query string kept
    EXPECT_EQ(runs[1]["status"], "failed");
    EXPECT_TRUE(runs[1]["error"].is_string());
    EXPECT_TRUE(runs[1]["download_mbps"].is_null());

    const auto export_file = folder.file("export.jsonl");
    std::ofstream(export_file) << listed.out;
    const auto other = folder.file("other.sqlite3");
    const auto first = cli({ "history", "--history", other, "import", export_file });
    EXPECT_EQ(first.out, "Imported 2 runs, skipped 0 already kept\n") << first.err;
    const auto again = cli({ "history", "--history", other, "import", export_file });
    EXPECT_EQ(again.out, "Imported 0 runs, skipped 2 already kept\n") << again.err;
    EXPECT_EQ(cli({ "history", "--history", other, "--json" }).out, listed.out);
    const auto csv = cli({ "history", "--history", other, "--csv", "--until", "2000-01-01" });
    EXPECT_EQ(csv.out, history_csv_header());
}

// A history file that cannot be written costs the run nothing: its figures are printed, one line
// says why it was not kept, and the exit status is the store's own.
TEST(HistoryCli, AnUnwritableHistoryKeepsTheFiguresAndExitsWithItsOwnStatus)
{
    test::ServerProcess server;
    ASSERT_TRUE(server.started());
    const TempFolder folder;
    const auto file = folder.file("h.sqlite3");
    std::ofstream(file) << std::string(4096, 'x');
    const auto run = cli({ "-d", server.url("/__down"), "-u", server.url("/__up"), "-t", "5", "--json",
        "--record", "--history", file });
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(nlohmann::json::parse(run.out)["download_mbps"].is_number());
    EXPECT_EQ(run.err,
        "Error: history file " + file
            + ": the file is damaged or not a history file; the run was not recorded\n");
}

TEST(HistoryCli, StoredUrlsLoseQueriesAndCredentials)
{
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case cases[] = {
        { "https://speed.example/__down?bytes=1&key=abc", "https://speed.example/__down" },
        { "http://user:pass@host:8080/__up#part", "http://host:8080/__up" },
        { "http://host/a@b", "http://host/a@b" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(stored_url(c.given), c.stored) << c.given;
}

TEST(HistoryCli, TimeBoundsAreAgesOrUtcTimes)
{
    const std::chrono::system_clock::time_point now { std::chrono::milliseconds(1'000'000'000'000) };
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix_ms;
    };
    const Case cases[] = {
        { "7d", 1'000'000'000'000 - 7 * 86'400'000LL },
        { "90m", 1'000'000'000'000 - 90 * 60'000LL },
        { "2026-05-04", 1'777'852'800'000 },
        { "2026-05-04T07:30:00Z", 1'777'879'800'000 },
        { "2026-05-04T07:30:00.250Z", 1'777'879'800'250 },
        { "7x", std::nullopt },
        { "2026-13-01", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto bound = time_bound(c.text, now);
        EXPECT_EQ(bound.has_value(), c.unix_ms.has_value()) << c.text;
        if (bound && c.unix_ms) {
            EXPECT_EQ(*bound, *c.unix_ms) << c.text;
        }
    }
    EXPECT_EQ(rfc3339_ms(1'777'879'800'250), "2026-05-04T07:30:00.250Z");
}

} // namespace
} // namespace brisklane::cli
