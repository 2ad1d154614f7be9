#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace brisklane::cli {

// What a measurement run keeps in the history, as the command line gives it.
struct HistoryOptions {
    bool record = false;
    std::string probe; // empty: this machine's host name
    std::string file; // empty: the default history file
    std::optional<double> plan_down_mbps;
    std::optional<double> plan_up_mbps;
};

// --record, --probe, --history and the plan, after the run's own options.
void add_history_options(CLI::App& app, HistoryOptions& options);

// The history file the options name, or the default one.
[[nodiscard]] std::string history_file(const std::string& given);

// This machine's host name, the probe name a run gets unless it is given one.
[[nodiscard]] std::string host_name();

} // namespace brisklane::cli
