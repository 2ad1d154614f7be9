/*
 * Turns the command line into Options, or into an exit status when there is nothing to run.
 * parse_options builds a CLI11 app from several add functions, which bind their options to fields
 * of one Options object, then parses the arguments. Single values are checked during the parse by
 * validators that return a message, or an empty string to accept; rules that span several options
 * are checked either by exclusions between them or after the parse. Refusals from the parser and
 * from the later checks all go through bad_arguments, so they share one layout and one exit
 * status.
 */
#include "cli/options.hpp"

#include "cli/exit_status.hpp"
#include "options/help_formatter.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace brisklane::cli {

namespace {

// Serves both --help and the usage line of bad_arguments. It is written by hand, so an option
// added below does not show up here by itself.
constexpr const char* synopsis
    = "brisklane-cli [-d URL] [-u URL] [--config-url URL] [-t SECONDS]\n"
      "                     [--format FORMAT|--json|--csv|--prometheus] [--csv-header] [-4|-6]\n"
      "                     [--interface NAME|ADDRESS] [--cacert FILE] [--no-loaded-latency]\n"
      "                     [--progress-json] [--responsiveness|--responsiveness-only]\n"
      "                     [--responsiveness-time SECONDS]";
// Where the descriptions of --help start: after the longest option with its meta-variable.
constexpr std::size_t help_name_column = 28;

// A raw string, so line breaks and quotes print as typed; a closing parenthesis directly followed
// by a double quote would end it early. The format names and limits are repeated here in words and
// have to be kept in step with the code.
constexpr const char* help_footer = R"(Formats:
  human       the window's number formats, one figure a line (the default)
  json        one JSON object; --json is short for --format json
  csv         one line per run: the JSON object's fields in order, RFC 4180 quoting, the start
              time in RFC 3339 (UTC); --csv-header prints the header line alone, so that runs
              can be appended to one file; --csv is short for --format csv
  prometheus  the text exposition format (for node_exporter's textfile collector): gauges in
              base units with the URLs as labels, and brisklane_last_run_success, which a
              failed run sets to 0 (the metrics still print, the exit status is 1), beside
              brisklane_last_run_error, whose label "error" holds the failure text without
              its random cache-buster, so that each failure stays one series; --prometheus is
              short for --format prometheus

Loaded latency is the latency of one connection beside a transfer of one connection, which
cannot fill a link's buffer. Whether a link stays quick when it is full (bufferbloat) shows
with --responsiveness: responsiveness in RPM, round trips per minute while the link is full
(higher is better), read as Good above 1000 (a round trip under 60 ms), Fair from 300 to 1000
and Poor below 300 (over 200 ms, which calls and games feel), from the less responsive
direction; beside it the working latency (60000 / RPM) and the run's idle latency. The word
after "confidence" says how far to trust each figure: Low when fewer than four seconds ran,
Medium when it had not settled by the time limit, High when it had. The stage loads the link
with up to 16 connections per direction for up to --responsiveness-time seconds each (which
needs --responsiveness or --responsiveness-only): about 30 s more by default, moving as much
data as the link carries in that time.

A run that fails or is stopped after its latency measurement still prints the figures of the
stages that finished, with the failure text (JSON "error", the last CSV column); "Cancelled"
stands for Ctrl-C.

Proxies: the http_proxy, https_proxy and no_proxy environment variables are honoured. Through a
proxy the figures describe the path to the proxy and its own connection onwards, not the direct
path to the endpoints.

Exit status: 0 done, 1 the run failed ("Error: ..." on standard error), 2 bad arguments, a URL
that cannot be a request URL or an unknown --interface, 130 stopped with Ctrl-C.)";

// The limits of --responsiveness-time, for each direction of the stage.
constexpr std::uint64_t min_responsiveness_secs = 1;
// Both ends are allowed: 1 and 60 pass, 0 and 61 are refused.
constexpr std::uint64_t max_responsiveness_secs = 60;

// The names --format takes, with what each chooses.
constexpr std::array<std::pair<std::string_view, std::optional<MachineFormat>>, 4> format_names { {
    { "human", std::nullopt },
    { "json", MachineFormat::Json },
    { "csv", MachineFormat::Csv },
    { "prometheus", MachineFormat::Prometheus },
} };

// The check of an option that takes a whole number of seconds from `least` to `most`: --duration
// and --responsiveness-time refuse alike, with a message that names the range.
CLI::Validator whole_seconds(std::uint64_t least, std::uint64_t most)
{
    // The limits are captured by value because CLI11 calls this during the parse, long after
    // whole_seconds has returned.
    const auto problem = [least, most](const std::string& text) -> std::string {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The number must take up the whole text: "10s" reads as 10 but stops at the "s", "1.5"
        // stops at the point, and "-5" does not start as an unsigned number at all. A value too
        // large for 64 bits comes back as an error, so it cannot wrap round into the range.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < least
            || seconds > most)
            return "SECONDS must be a whole number from " + std::to_string(least) + " to "
                + std::to_string(most) + ", not " + text;
        // To CLI11 an empty string from a validator means that the value is accepted.
        return {};
    };
    // No description: the help shows no validator's.
    return CLI::Validator(problem, "");
}

// Compares exactly, so "JSON" is refused. It reads the same table as the --format callback, so a
// name that passes here is found there too.
std::string format_problem(const std::string& name)
{
    for (const auto& known : format_names)
        if (name == known.first) return {};
    // The names are spelled out here, so a new entry in format_names needs this message changed as
    // well.
    return "FORMAT must be human, json, csv or prometheus, not " + name;
}

// The endpoints and the length of each transfer phase.
void add_endpoint_options(CLI::App& app, Options& options)
{
    // The defaults shown in the help are captured from the fields at this moment, so Options must
    // already hold them when the options are added.
    auto* download_url
        = app.add_option("-d,--download-url", options.download_url, "endpoint that serves large GET bodies")
              ->type_name("URL")
              ->capture_default_str();
    auto* upload_url
        = app.add_option("-u,--upload-url", options.upload_url, "endpoint that accepts large POST bodies")
              ->type_name("URL")
              ->capture_default_str();
    // Only options that are actually given count for an exclusion: the default URLs do not clash
    // with --config-url, but "-d URL --config-url URL" fails the parse.
    app.add_option("--config-url", options.config_url,
           "take both endpoints from the discovery document at this URL (its large download and its upload)")
        ->type_name("URL")
        ->excludes(download_url)
        ->excludes(upload_url);
    // The check sees the typed text before it is converted, so the field is written only with a
    // value in range.
    app.add_option("-t,--duration", options.duration_secs,
           "length of each transfer phase, " + std::to_string(min_duration_secs) + " to "
               + std::to_string(max_duration_secs))
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(whole_seconds(min_duration_secs, max_duration_secs));
}

// Four options write the one field options.format. Each pair among them is excluded once, which
// CLI11 applies in both directions, so at most one of them can be given and their order on the
// command line does not matter.
void add_format_options(CLI::App& app, Options& options)
{
    // A function option, because the typed name has to be translated into a MachineFormat. There
    // is no variable for CLI11 to read a default from, so the help's "human" is set by hand.
    auto* format
        = app.add_option_function<std::string>(
                 "--format",
                 [&options](const std::string& name) {
                     // The check has refused unknown names before this runs, so one entry matches.
                     // "human" stores none, which is the same state as giving no format.
                     for (const auto& [known, value] : format_names)
                         if (name == known) options.format = value;
                 },
                 "how the results are written: human, json, csv or prometheus, as under Formats below")
              ->type_name("FORMAT")
              ->default_str("human")
              ->check(CLI::Validator(format_problem, ""));
    auto* json
        = app.add_flag_callback(
                 "--json", [&options] { options.format = MachineFormat::Json; }, "short for --format json")
              ->excludes(format);
    auto* csv = app.add_flag_callback(
                       "--csv", [&options] { options.format = MachineFormat::Csv; }, "short for --format csv")
                    ->excludes(format)
                    ->excludes(json);
    app.add_flag_callback(
           "--prometheus", [&options] { options.format = MachineFormat::Prometheus; },
           "short for --format prometheus")
        ->excludes(format)
        ->excludes(json)
        ->excludes(csv);
    // Only records the wish: the parse goes on, and a mistake elsewhere on the command line is
    // still refused.
    app.add_flag("--csv-header", options.csv_header, "print the CSV header line and exit, without a run");
}

// The route, the progress lines and the loaded-latency probes.
void add_run_options(CLI::App& app, Options& options)
{
    // With neither flag both fields stay false, which leaves the address family open; the
    // exclusion keeps both from being true together.
    auto* ipv4 = app.add_flag("-4", options.ipv4_only, "resolve and connect over IPv4 only");
    app.add_flag("-6", options.ipv6_only, "resolve and connect over IPv6 only")->excludes(ipv4);
    // Taken as plain text; whether it names an interface or an address is not checked during the
    // parse.
    app.add_option("--interface", options.source_interface,
           "send from this network interface (a name such as eth0) or this local address")
        ->type_name("NAME|ADDRESS");
    // The path is stored without looking at the file. parse_options also copies it into the report
    // options, so the same authorities apply when runs are sent to a history server.
    app.add_option("--cacert", options.ca_file,
           "check https endpoints against the certificate authorities in this PEM file instead of the "
           "system's, as curl's --cacert does (for a private server)")
        ->type_name("FILE");
    app.add_flag("--progress-json", options.progress_json, "write progress as JSON lines to standard error");
    app.add_flag("--no-loaded-latency", options.no_loaded_latency,
        "skip the latency probes that run beside the download and the upload");
}

// The two flags exclude each other because one adds the stage to the run and the other replaces
// the run. That --responsiveness-time needs one of them is checked in parse_options, once all
// arguments have been read.
void add_stage_options(CLI::App& app, Options& options)
{
    auto* responsiveness = app.add_flag("--responsiveness", options.responsiveness,
        "after the run, measure capacity over several connections and responsiveness (RPM) under that load");
    app.add_flag("--responsiveness-only", options.responsiveness_only,
           "measure capacity and responsiveness alone, without the run")
        ->excludes(responsiveness);
    // A function option rather than a bound field, so that giving it can be noted: typing the
    // default value leaves the same number as typing nothing, yet only the first needs one of the
    // stage flags.
    app.add_option_function<std::uint64_t>(
           "--responsiveness-time",
           [&options](std::uint64_t seconds) {
               options.responsiveness_secs = seconds;
               options.responsiveness_secs_given = true;
           },
           "time limit of each direction of the responsiveness test, "
               + std::to_string(min_responsiveness_secs) + " to " + std::to_string(max_responsiveness_secs))
        ->type_name("SECONDS")
        ->default_str(std::to_string(engine::default_responsiveness_secs))
        ->check(whole_seconds(min_responsiveness_secs, max_responsiveness_secs));
}

} // namespace

// Checks run from the narrow to the wide: CLI11 checks each value and the exclusions, then the
// stage's time limit is held against its flags, and last the report options are read. The first
// problem found is the only one reported.
std::variant<Options, int> parse_options(int argc, char** argv)
{
    // Declared before the app, whose options and callbacks keep references to it; it has to
    // outlive them.
    Options options;
    CLI::App app { "Measures latency, jitter and HTTP download and upload throughput.", "brisklane-cli" };
    app.footer(help_footer);
    // In this order in --help.
    add_endpoint_options(app, options);
    add_format_options(app, options);
    add_run_options(app, options);
    add_stage_options(app, options);
    add_history_options(app, options.history);
    // Last, so that --help and --version close the list, as in the man page.
    options::use_help_formatter(
        app, synopsis, help_name_column, std::string("brisklane-cli ") + BRISKLANE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 throws for --help and --version too, with an exit code of success. For those
        // app.exit prints the text and returns 0; for real errors bad_arguments replaces CLI11's
        // own exit codes.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return bad_arguments(error.what());
    }
    // A time limit for a stage that does not run is a mistake to point out, not to ignore.
    if (options.responsiveness_secs_given && !options.responsiveness && !options.responsiveness_only)
        return bad_arguments("--responsiveness-time needs --responsiveness or --responsiveness-only");
    // Done after the parse because it works on what the history options have filled in.
    auto report = read_report_options(options.history.report);
    if (!report) return bad_arguments(report.error());
    options.history.report = std::move(*report);
    // Must follow the assignment above, which replaces the whole report and would drop a ca_file
    // set earlier.
    options.history.report.ca_file = options.ca_file;
    return options;
}

int bad_arguments(const std::string& message)
{
    // The message goes in as an argument, not as the format, so a percent sign in a typed URL
    // prints as it is.
    std::fprintf(stderr, "brisklane-cli: %s\nUsage: %s (--help for more)\n", message.c_str(), synopsis);
    return exit_bad_arguments;
}

} // namespace brisklane::cli
