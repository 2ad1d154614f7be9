#include "cli/history_options.hpp"

#include "history/history_store.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <unistd.h>

namespace brisklane::cli {

void add_history_options(CLI::App& app, HistoryOptions& options)
{
    app.add_flag("--record", options.record,
        "keep the run in the history file (also a failed or stopped one); see brisklane-cli history --help");
    app.add_option("--probe", options.probe, "name this machine in the history (default: its host name)")
        ->type_name("NAME");
    app.add_option(
           "--history", options.file, "history file (default: $XDG_STATE_HOME/brisklane/history.sqlite3)")
        ->type_name("FILE");
    app.add_option("--plan-down", options.plan_down_mbps, "download rate of your plan, kept in the history")
        ->type_name("MBPS")
        ->check(CLI::PositiveNumber);
    app.add_option("--plan-up", options.plan_up_mbps, "upload rate of your plan, kept in the history")
        ->type_name("MBPS")
        ->check(CLI::PositiveNumber);
}

std::string history_file(const std::string& given)
{
    return given.empty() ? history::default_history_path() : given;
}

std::string host_name()
{
    std::array<char, 256> name {};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    return name.data();
}

} // namespace brisklane::cli
