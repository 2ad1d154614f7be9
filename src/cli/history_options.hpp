#pragma once

#include "base/result.hpp"
#include "history/incident.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace brisklane::cli {

// Where the edges of an incident go, and the rule that opens and closes it.
struct AlertOptions {
    std::string command; // run with the figures in BRISKLANE_* variables, no shell between
    std::string webhook; // a URL that gets a JSON POST
    bool confirm = false; // one more run before an incident opens
    bool confirming = false; // this run is that one more run
    history::AlertRule rule;
    [[nodiscard]] bool any() const { return !command.empty() || !webhook.empty(); }
};

// Where each run goes besides the history: a brisklane-server that keeps one, with the probe's
// token (from a file or the environment, never the command line, where ps would show it).
struct ReportOptions {
    std::string url; // the server's results URL; empty: runs stay here
    std::string token_file;
    std::string token; // read from token_file or BRISKLANE_REPORT_TOKEN once the options are parsed
    std::string ca_file; // --cacert, for a server with a private certificate
};

// What a measurement run keeps in the history, as the command line gives it.
struct HistoryOptions {
    bool record = false;
    std::string probe; // empty: this machine's host name
    std::string file; // empty: the default history file
    std::optional<double> plan_down_mbps;
    std::optional<double> plan_up_mbps;
    std::optional<std::uint64_t> budget_bytes; // per calendar month (UTC), for this probe
    AlertOptions alerts;
    ReportOptions report;
};

// --alert-command, --alert-webhook, --confirm and the rule's thresholds; `history check` shares
// the first two.
void add_alert_options(CLI::App& app, AlertOptions& options);

// --record, --probe, --history and the plan, after the run's own options.
void add_history_options(CLI::App& app, HistoryOptions& options);

// The results URL of --report-to and the probe's token, or why they cannot be used.
[[nodiscard]] Result<ReportOptions> read_report_options(ReportOptions given);

// "50GB" in bytes (MB, GB, TB: powers of ten), or none for a text that is no size.
[[nodiscard]] std::optional<std::uint64_t> budget_bytes(const std::string& text);

// The history file the options name, or the default one.
[[nodiscard]] std::string history_file(const std::string& given);

// This machine's host name, the probe name a run gets unless it is given one.
[[nodiscard]] std::string host_name();

} // namespace brisklane::cli
