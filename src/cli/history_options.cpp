/*
 * Binds the command-line options for recording, reporting and alerting to fields of the caller's
 * option structs, then turns the parsed texts into usable values. The functions that add options
 * keep references into those structs, which must therefore outlive the parse. Sizes and most
 * number ranges are checked by validators while CLI11 parses. The report URL and token depend on
 * each other, so read_report_options settles them afterwards, from fields already filled in. An
 * empty history file name is replaced by the default path.
 */
#include "cli/history_options.hpp"

#include "history/history_store.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace brisklane::cli {

namespace {

// Declared ahead because add_history_options calls it before its definition; the unnamed namespace
// blocks of one source are the same namespace, so declaration and definition match.
void add_rule_options(CLI::App& app, AlertOptions& options);

// A number from `least` to `most`, refused with a message that names the range; no description,
// as --help shows none of a validator's.
CLI::Validator number_in(double least, double most)
{
    // CLI11 takes an empty return as acceptance and other text as the error message. The bounds
    // are captured by value because the lambda runs at parse time, after number_in has returned.
    return CLI::Validator(
        [least, most](const std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "5x" leaves `end` short of the
            // text's end and is refused. Negating the range test also refuses NaN, which compares
            // false with both bounds.
            if (text.empty() || end != text.c_str() + text.size() || !(value >= least && value <= most))
                return "must be a number from " + CLI::detail::to_string(least) + " to "
                    + CLI::detail::to_string(most) + ", not " + text;
            return {};
        },
        "");
}

} // namespace

std::optional<std::uint64_t> budget_bytes(const std::string& text)
{
    double amount = 0.0;
    char unit[3] = {};
    int consumed = 0;
    // "50GB" yields 50, "GB" and 4 consumed characters, the whole text; "50GBs" also consumes 4,
    // but of 5, and is refused. The unit must follow without a space, as %[ skips none. Its width
    // of 2 leaves room for the terminator in `unit`.
    if (std::sscanf(text.c_str(), "%lf%2[KMGTB]%n", &amount, unit, &consumed) != 2
        || static_cast<std::size_t>(consumed) != text.size() || !(amount > 0.0) || amount > 1e6)
        return std::nullopt;
    // Decimal units, as ISPs count a data cap.
    const std::string name = unit;
    // The scan also lets through units such as "KB" or a lone "G"; they get scale 0 and are
    // refused next.
    const double scale = name == "MB" ? 1e6 : name == "GB" ? 1e9 : name == "TB" ? 1e12 : 0.0;
    if (scale == 0.0) return std::nullopt;
    // The largest amount, 1e6 TB, makes 1e18 bytes, which fits in 64 bits, so the cast cannot
    // overflow.
    return static_cast<std::uint64_t>(amount * scale);
}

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
        ->check(number_in(0.001, 1e9));
    app.add_option("--plan-up", options.plan_up_mbps, "upload rate of your plan, kept in the history")
        ->type_name("MBPS")
        ->check(number_in(0.001, 1e9));
    // The validator below runs before this callback, so only text that budget_bytes accepts is
    // converted and stored.
    app.add_option_function<std::string>(
           "--budget", [&options](const std::string& text) { options.budget_bytes = budget_bytes(text); },
           "monthly data budget of recorded runs (such as 50GB); runs are skipped once it is spent")
        ->type_name("SIZE")
        ->check(CLI::Validator(
            [](const std::string& text) {
                return budget_bytes(text) ? std::string()
                                          : "SIZE must be a number with MB, GB or TB, not " + text;
            },
            ""));
    app.add_option("--report-to", options.report.url,
           "send each run to the brisklane-server at URL (started with --history), which keeps it; a run "
           "that cannot be sent waits in the history and goes with the next")
        ->type_name("URL");
    app.add_option("--report-token-file", options.report.token_file,
           "the probe's token for --report-to, from brisklane-server token add (or BRISKLANE_REPORT_TOKEN)")
        ->type_name("FILE");
    add_alert_options(app, options.alerts);
    add_rule_options(app, options.alerts);
}

Result<ReportOptions> read_report_options(ReportOptions given)
{
    // Without a URL there is nothing to report to, so the options come back unchanged and the
    // environment variable is not read.
    if (given.url.empty()) {
        if (!given.token_file.empty()) return fail("--report-token-file is an option of --report-to");
        return given;
    }
    if (!given.url.starts_with("http://") && !given.url.starts_with("https://"))
        return fail("--report-to wants the server's http:// or https:// URL, not " + given.url);
    // The server's own address is enough: its results path is always the same.
    const auto path = given.url.find('/', given.url.find("://") + 3);
    if (path == std::string::npos || given.url.substr(path) == "/")
        given.url = given.url.substr(0, path) + "/__results";
    std::string token;
    if (!given.token_file.empty()) {
        std::FILE* file = std::fopen(given.token_file.c_str(), "r");
        if (file == nullptr) return fail("--report-token-file " + given.token_file + ": cannot be read");
        std::array<char, 256> line {};
        // Only the first line is read, up to 255 characters. An empty file leaves the token empty
        // and ends in the error below: once a file is named, the environment is not tried.
        if (std::fgets(line.data(), line.size(), file) != nullptr) token = line.data();
        std::fclose(file);
    } else if (const char* variable = std::getenv("BRISKLANE_REPORT_TOKEN"); variable != nullptr) {
        token = variable;
    }
    // fgets keeps the line's newline, which must not become part of the token. The cast is needed
    // because isspace is undefined for negative char values.
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())) != 0)
        token.pop_back();
    if (token.empty())
        return fail(
            "--report-to needs the probe's token: --report-token-file FILE or BRISKLANE_REPORT_TOKEN");
    given.token = token;
    return given;
}

void add_alert_options(CLI::App& app, AlertOptions& options)
{
    app.add_option("--alert-command", options.command,
           "run this program when an incident opens or closes (the figures in BRISKLANE_* variables)")
        ->type_name("PROGRAM");
    app.add_option("--alert-webhook", options.webhook, "POST each incident edge as JSON to this URL")
        ->type_name("URL");
}

namespace {

void add_rule_options(CLI::App& app, AlertOptions& options)
{
    app.add_flag("--confirm", options.confirm, "run once more before an incident opens");
    // capture_default_str shows in --help the value the field holds at this moment, so defaults
    // must be in `options` before this call.
    app.add_option("--alert-runs", options.rule.bad_runs, "bad runs that open an incident (M of the last N)")
        ->type_name("M")
        ->capture_default_str()
        ->check(number_in(1, 100));
    app.add_option("--alert-of", options.rule.of_last, "of the last N runs")
        ->type_name("N")
        ->capture_default_str()
        ->check(number_in(1, 100));
    app.add_option(
           "--alert-plan-percent", options.rule.plan_percent, "a rate below this share of the plan is bad")
        ->type_name("PERCENT")
        ->capture_default_str()
        ->check(number_in(1, 100));
    app.add_option("--alert-latency", options.rule.latency_ms, "an idle latency above this is bad")
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("--alert-working-latency", options.rule.working_latency_ms,
           "a working (or loaded) latency above this is bad")
        ->type_name("MS")
        ->capture_default_str();
    app.add_option(
           "--alert-close", options.rule.good_runs_to_close, "good runs in a row that close an incident")
        ->type_name("K")
        ->capture_default_str()
        ->check(number_in(1, 100));
}

} // namespace

std::string history_file(const std::string& given)
{
    return given.empty() ? history::default_history_path() : given;
}

std::string host_name()
{
    std::array<char, 256> name {};
    // The last byte is held back and stays zero, so a name cut to fit is still terminated.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    return name.data();
}

} // namespace brisklane::cli
