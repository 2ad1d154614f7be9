/*
 * Reads the arguments of the history command and runs one of five actions on the stored runs:
 * list, summarise, import, prune or check for a gap. All options land in one HistoryArguments,
 * which the chosen action reads. Each action settles its arguments before it opens the store, so a
 * mistyped time or a bad import file ends with status 2 and the store untouched. Store failures
 * end with status 3. Only the gap check sends alerts, and it keeps its open or closed state in the
 * store between calls.
 */
#include "cli/history_command.hpp"

#include "cli/alerts.hpp"
#include "cli/exit_status.hpp"
#include "cli/history_export.hpp"
#include "cli/history_options.hpp"
#include "cli/history_summary.hpp"
#include "history/history_store.hpp"
#include "history/summary.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace brisklane::cli {

namespace {

// The parser holds references to these fields and writes to them while parsing, so the object must
// outlive the parse. An empty string stands for an option that was not given.
struct HistoryArguments {
    std::string file;
    std::string since;
    std::string until;
    std::string probe;
    std::string target;
    bool json = false;
    bool csv = false;
    std::string import_file;
    std::string older_than;
    std::string max_gap;
    AlertOptions alerts;
};

// Reports on stderr, so that exported runs on stdout stay free of messages.
int store_failed(const history::StoreFailure& failure)
{
    std::fprintf(stderr, "Error: %s\n", failure.text.c_str());
    return exit_history_failed;
}

int bad_history_arguments(const std::string& message)
{
    std::fprintf(stderr, "brisklane-cli history: %s\n", message.c_str());
    return exit_bad_arguments;
}

// The filter the arguments ask for, or the exit status of arguments that make no sense.
std::variant<history::RunFilter, int> filter_of(const HistoryArguments& arguments)
{
    // One reading of the clock serves both bounds, so --since 7d --until 1d spans exactly six
    // days.
    const auto now = std::chrono::system_clock::now();
    history::RunFilter filter;
    // Pairs each text with the filter field it fills. An empty text leaves its bound unset, and
    // the first text that cannot be read ends the loop with its message already printed.
    for (auto [text, slot] : { std::pair { &arguments.since, &filter.since_unix_ms },
             std::pair { &arguments.until, &filter.until_unix_ms } }) {
        if (text->empty()) continue;
        auto bound = time_bound(*text, now);
        if (!bound) return bad_history_arguments(bound.error());
        *slot = *bound;
    }
    if (!arguments.probe.empty()) filter.probe = arguments.probe;
    if (!arguments.target.empty()) filter.target = arguments.target;
    return filter;
}

int list_runs(const HistoryArguments& arguments)
{
    const auto filter = filter_of(arguments);
    // An int here means that filter_of has already told the user what is wrong, so only the status
    // is passed on.
    if (const auto* status = std::get_if<int>(&filter)) return *status;
    auto opened = history::HistoryStore::open(history_file(arguments.file), { true });
    if (const auto* failure = std::get_if<history::StoreFailure>(&opened)) return store_failed(*failure);
    auto listed = std::get<history::HistoryStore>(opened).list(std::get<history::RunFilter>(filter));
    if (const auto* failure = std::get_if<history::StoreFailure>(&listed)) return store_failed(*failure);
    const auto& runs = std::get<std::vector<history::RunRow>>(listed);
    // Headers are printed even when no run matches. JSON Lines has none, so an empty result prints
    // nothing there, and the status is success in all three forms.
    if (arguments.csv) std::fputs(history_csv_header().c_str(), stdout);
    if (!arguments.csv && !arguments.json) std::fputs(history_table_header().c_str(), stdout);
    for (const auto& run : runs) {
        const auto line = arguments.json ? run_json_line(run)
            : arguments.csv              ? run_csv_line(run)
                                         : run_table_line(run);
        std::fputs(line.c_str(), stdout);
    }
    return exit_success;
}

int summarise_runs(const HistoryArguments& arguments)
{
    const auto filter = filter_of(arguments);
    if (const auto* status = std::get_if<int>(&filter)) return *status;
    auto opened = history::HistoryStore::open(history_file(arguments.file), { true });
    if (const auto* failure = std::get_if<history::StoreFailure>(&opened)) return store_failed(*failure);
    auto& store = std::get<history::HistoryStore>(opened);
    auto samples = history::read_samples(store, std::get<history::RunFilter>(filter));
    if (const auto* failure = std::get_if<history::StoreFailure>(&samples)) return store_failed(*failure);
    // The plan is needed twice: to work out the summary and again to print the figures beside it.
    const auto plan = store.plan();
    if (const auto* failure = std::get_if<history::StoreFailure>(&plan)) return store_failed(*failure);
    const auto summary = history::summarise(std::get<std::vector<history::Sample>>(samples),
        std::get<history::Plan>(plan), history::local_utc_offset());
    const auto& kept_plan = std::get<history::Plan>(plan);
    std::fputs((arguments.json ? summary_json(summary, kept_plan) : summary_text(summary, kept_plan)).c_str(),
        stdout);
    return exit_success;
}

int import_runs(const HistoryArguments& arguments)
{
    std::ifstream in(arguments.import_file);
    if (!in) return bad_history_arguments("cannot read " + arguments.import_file);
    // All rows are read before the store is opened, so a bad line anywhere in the file means that
    // nothing is imported.
    std::vector<history::RunRow> rows;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The carriage return is in the set so that blank lines of a file with Windows line ends
        // are skipped too.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto row = run_from_json_line(line);
        if (!row)
            return bad_history_arguments(arguments.import_file + ":" + std::to_string(number) + ": "
                + row.error() + " (import reads the JSON Lines of history --json)");
        rows.push_back(std::move(*row));
    }
    auto opened = history::HistoryStore::open(history_file(arguments.file));
    if (const auto* failure = std::get_if<history::StoreFailure>(&opened)) return store_failed(*failure);
    const auto count = std::get<history::HistoryStore>(opened).import(rows);
    if (const auto* failure = std::get_if<history::StoreFailure>(&count)) return store_failed(*failure);
    const auto& added = std::get<history::ImportCount>(count);
    std::printf("Imported %zu runs, skipped %zu already kept\n", added.added, added.skipped);
    return exit_success;
}

int prune_runs(const HistoryArguments& arguments)
{
    // Turns the age into a fixed moment, such as now minus 400 days. The same value goes to the
    // store and into the message, so the message names the exact cutoff.
    const auto before = time_bound(arguments.older_than, std::chrono::system_clock::now());
    if (!before) return bad_history_arguments(before.error());
    auto opened = history::HistoryStore::open(history_file(arguments.file));
    if (const auto* failure = std::get_if<history::StoreFailure>(&opened)) return store_failed(*failure);
    const auto removed = std::get<history::HistoryStore>(opened).prune(*before);
    if (const auto* failure = std::get_if<history::StoreFailure>(&removed)) return store_failed(*failure);
    std::printf("Removed %lld runs started before %s\n",
        static_cast<long long>(std::get<std::int64_t>(removed)), rfc3339_ms(*before).c_str());
    return exit_success;
}

// Sends a gap's edge once: the open gap is kept in the store until runs arrive again.
int follow_gap(
    history::HistoryStore& store, const std::string& probe, bool gap, const HistoryArguments& arguments)
{
    // Each probe has its own setting, so a gap of one probe does not hide the gap of another.
    const std::string name = "gap:" + probe;
    auto kept = store.setting(name);
    if (const auto* failure = std::get_if<history::StoreFailure>(&kept)) return store_failed(*failure);
    // A probe without a stored setting counts as having no gap, so a first check that finds runs
    // sends no "gap_closed".
    const bool was_open = std::get<std::optional<std::string>>(kept).value_or("0") == "1";
    const int status = gap ? exit_run_failed : exit_success;
    // Nothing has changed, so no alert goes out, but an open gap still returns 1 at each check.
    if (gap == was_open) return status;
    // The new state is stored before the alert is sent. If storing fails, nothing is sent; if
    // sending fails, the next check does not send it again.
    if (auto failed = store.set_setting(name, gap ? "1" : "0")) return store_failed(*failed);
    AlertNotice notice;
    notice.event = gap ? "gap" : "gap_closed";
    notice.probe = probe;
    notice.reason = gap ? "no run recorded in the last " + arguments.max_gap : "runs are arriving again";
    const auto failures = deliver_alert(notice, arguments.alerts);
    for (const auto& failure : failures)
        std::fprintf(stderr, "Error: %s\n", failure.c_str());
    // A failed delivery shows in the status only when a gap closes. While a gap opens, 1 takes
    // precedence, since a monitoring system waits for that value.
    return failures.empty() || status != exit_success ? status : exit_alert_failed;
}

// Exit status 1 and one line when no run arrived within --max-gap, for a monitoring system or a
// timer of its own; the alert goes out once per gap.
int check_gap(const HistoryArguments& arguments)
{
    const auto since = time_bound(arguments.max_gap, std::chrono::system_clock::now());
    // time_bound also accepts dates, which make no sense as a gap, so the first non-digit must be
    // the last character. For "3h" both positions are 1; for "2026-05-04" they are 4 and 9, and it
    // is refused. An empty text already fails in time_bound.
    if (!since || arguments.max_gap.find_first_not_of("0123456789") != arguments.max_gap.size() - 1)
        return bad_history_arguments("--max-gap: an age such as 3h, not " + arguments.max_gap);
    auto opened = history::HistoryStore::open(history_file(arguments.file));
    if (const auto* failure = std::get_if<history::StoreFailure>(&opened)) return store_failed(*failure);
    auto& store = std::get<history::HistoryStore>(opened);
    history::RunFilter filter;
    filter.since_unix_ms = *since;
    if (!arguments.probe.empty()) filter.probe = arguments.probe;
    const auto recent = store.list(filter);
    if (const auto* failure = std::get_if<history::StoreFailure>(&recent)) return store_failed(*failure);
    // One run started since the bound is enough to mean there is no gap.
    const bool gap = std::get<std::vector<history::RunRow>>(recent).empty();
    // This label goes into the printed line, the notice and the name of the stored setting, so
    // changing its wording would lose track of a gap that is open.
    const std::string probe = arguments.probe.empty() ? "any probe" : arguments.probe;
    if (gap) std::printf("No run recorded for %s in the last %s\n", probe.c_str(), arguments.max_gap.c_str());
    return follow_gap(store, probe, gap, arguments);
}

// Called for the main command and for summary with the same fields, so a filter works on either
// side of the word "summary".
void add_filter_options(CLI::App& app, HistoryArguments& arguments)
{
    app.add_option(
           "--since", arguments.since, "runs started at or after: an age (7d, 12h) or a UTC date or time")
        ->type_name("WHEN");
    app.add_option("--until", arguments.until, "runs started before: an age or a UTC date or time")
        ->type_name("WHEN");
    app.add_option("--probe", arguments.probe, "runs of this probe only")->type_name("NAME");
    app.add_option("--target", arguments.target, "runs whose download or upload URL contains this")
        ->type_name("URL");
}

// The app owns the subcommands; these pointers are valid only as long as it lives.
struct HistoryCommands {
    CLI::App* summary;
    CLI::App* import;
    CLI::App* prune;
    CLI::App* check;
};

// A required option here is demanded only when its own subcommand is used, so plain listing needs
// neither FILE nor an age.
HistoryCommands add_subcommands(CLI::App& app, HistoryArguments& arguments)
{
    auto* summary = app.add_subcommand("summary",
        "per metric the median, 10th and 90th percentile and share below the plan, and the hours of the "
        "week");
    add_filter_options(*summary, arguments);
    summary->add_flag("--json", arguments.json, "the same figures as one JSON object, units in the names");
    auto* import
        = app.add_subcommand("import", "merge a --json export into the history; runs it has are skipped");
    import->add_option("FILE", arguments.import_file, "the export")->required();
    auto* prune = app.add_subcommand("prune", "delete old runs; safe while runs are being recorded");
    prune->add_option("--older-than", arguments.older_than, "an age such as 400d")
        ->required()
        ->type_name("AGE");
    auto* check
        = app.add_subcommand("check", "exit with 1 when no run arrived within --max-gap, alerting once");
    check->add_option("--max-gap", arguments.max_gap, "the longest time without a run, such as 3h")
        ->required()
        ->type_name("AGE");
    check->add_option("--probe", arguments.probe, "runs of this probe only")->type_name("NAME");
    add_alert_options(*check, arguments.alerts);
    return { summary, import, prune, check };
}

} // namespace

int run_history_command(int argc, char** argv)
{
    HistoryArguments arguments;
    CLI::App app { "Lists the runs kept with brisklane-cli --record: a table, or JSON Lines (--json) or CSV "
                   "(--csv) to export them.",
        "brisklane-cli history" };
    app.add_option(
           "--history", arguments.file, "history file (default: $XDG_STATE_HOME/brisklane/history.sqlite3)")
        ->type_name("FILE");
    add_filter_options(app, arguments);
    auto* json = app.add_flag("--json", arguments.json, "one JSON object per run (JSON Lines), for export");
    // The two formats exclude each other because list_runs would otherwise print the CSV header
    // above JSON lines.
    app.add_flag("--csv", arguments.csv, "CSV with a header line, units in the column names")->excludes(json);
    const HistoryCommands commands = add_subcommands(app, arguments);
    // At most one subcommand may be given, so the order of the tests after parsing does not
    // matter; with none, the runs are listed.
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help as an exception too, with a success code; app.exit prints the help
        // and returns 0. Real errors get this program's own status 2 in place of the library's
        // codes.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return bad_history_arguments(error.what());
    }
    if (commands.summary->parsed()) return summarise_runs(arguments);
    if (commands.import->parsed()) return import_runs(arguments);
    if (commands.prune->parsed()) return prune_runs(arguments);
    if (commands.check->parsed()) return check_gap(arguments);
    return list_runs(arguments);
}

} // namespace brisklane::cli
