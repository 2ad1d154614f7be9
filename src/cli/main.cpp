// brisklane-cli: one measurement run from a terminal or a script, with the window's defaults and
// formats. The run itself is the window's: run_test on a worker thread, reporting through the
// event channel, stopped through the CancelFlag.

#include "app/run_defaults.hpp"
#include "app/run_worker.hpp"
#include "app/trim.hpp"
#include "base/cancel_flag.hpp"
#include "base/events.hpp"
#include "base/test_config.hpp"
#include "cli/run_report.hpp"
#include "engine/http/http_client.hpp"
#include "engine/http/url.hpp"
#include "engine/rpm/discovery_document.hpp"
#include "engine/rpm/responsiveness_stage.hpp"
#include "engine/run/test_runner.hpp"
#include "options/help_formatter.hpp"
#include "platform/interrupts.hpp"
#include "platform/local_interface.hpp"
#include "platform/terminal.hpp"
#include "ui/format.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace brisklane::cli {

namespace {

constexpr int exit_success = 0;
constexpr int exit_run_failed = 1;
constexpr int exit_bad_arguments = 2;
// The shell's convention for a program ended by SIGINT.
constexpr int exit_interrupted = 130;
// How long the main loop waits for the worker's next event before it looks at Ctrl-C and redraws
// the progress line; the window's frame interval, so both front ends feel the same.
constexpr std::chrono::milliseconds event_wait { 50 };

constexpr const char* synopsis
    = "brisklane-cli [-d URL] [-u URL] [--config-url URL] [-t SECONDS] [--format FORMAT|--json]\n"
      "                     [--csv-header] [-4|-6] [--interface NAME|ADDRESS] [--no-loaded-latency]\n"
      "                     [--progress-json] [--responsiveness|--responsiveness-only]\n"
      "                     [--responsiveness-time SECONDS]";
// Where the descriptions of --help start: after the longest option with its meta-variable.
constexpr std::size_t help_name_column = 28;

constexpr const char* help_footer = R"(Formats:
  human       the window's number formats, one figure a line (the default)
  json        one JSON object; --json is short for --format json
  csv         one line per run: the JSON object's fields in order, RFC 4180 quoting, the start
              time in RFC 3339 (UTC); --csv-header prints the header line alone, so that runs
              can be appended to one file
  prometheus  the text exposition format (for node_exporter's textfile collector): gauges in
              base units with the URLs as labels, and brisklane_last_run_success, which a
              failed run sets to 0 (the metrics still print, the exit status is 1), beside
              brisklane_last_run_error, whose label "error" holds the failure text

A run that fails or is stopped after its latency measurement still prints the figures of the
stages that finished, with the failure text (JSON "error", the last CSV column); "Cancelled"
stands for Ctrl-C.

Proxies: the http_proxy, https_proxy and no_proxy environment variables are honoured. Through a
proxy the figures describe the path to the proxy and its own connection onwards, not the direct
path to the endpoints.

Exit status: 0 done, 1 the run failed ("Error: ..." on standard error), 2 bad arguments, a URL
that cannot be a request URL or an unknown --interface, 130 stopped with Ctrl-C.)";

struct Options {
    std::string download_url { default_download_url };
    std::string upload_url { default_upload_url };
    std::string config_url; // empty: the two URLs above
    std::uint64_t duration_secs = default_duration_secs;
    std::optional<MachineFormat> format; // none: the window's formats
    bool csv_header = false;
    bool ipv4_only = false;
    bool ipv6_only = false;
    std::string source_interface;
    bool progress_json = false;
    bool no_loaded_latency = false;
    bool responsiveness = false;
    bool responsiveness_only = false;
    std::uint64_t responsiveness_secs = engine::default_responsiveness_secs;
};

// How the run ended, gathered from its closing events.
struct Outcome {
    std::optional<TestResults> results;
    std::optional<std::string> error;
    bool cancelled = false;
};

// The working-conditions stage after (or in place of) the run.
struct StageOutcome {
    engine::ResponsivenessFigures figures;
    std::optional<std::string> error;
    bool cancelled = false;
};

// Where the human-readable status and progress go: standard error, only when a person watches it.
class Terminal {
public:
    explicit Terminal(bool enabled)
        : m_enabled(enabled)
    {
    }

    void status(const std::string& text)
    {
        if (!m_enabled) return;
        clear_progress();
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    void progress(const ProgressSnapshot& snapshot)
    {
        if (!m_enabled) return;
        const auto line = std::string(phase_name(snapshot.phase)) + "  " + ui::format_rate(snapshot.mbps)
            + "  " + ui::format_bytes(snapshot.bytes) + "  "
            + ui::format_seconds(static_cast<float>(span_seconds(snapshot.elapsed))) + " / "
            + ui::format_seconds(static_cast<float>(span_seconds(snapshot.duration))) + " s";
        progress_line(line);
    }

    void progress_line(const std::string& line)
    {
        if (!m_enabled) return;
        // Carriage return and erase-to-end keep one line that updates in place.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        m_progress_shown = true;
    }

    // Leaves the progress line as it stands, for a Ctrl-C whose echo the terminal has just put at
    // its end: what follows starts on a line of its own.
    void end_progress_line()
    {
        if (!m_progress_shown) return;
        std::fprintf(stderr, "\n");
        m_progress_shown = false;
    }

    void clear_progress()
    {
        if (!m_progress_shown) return;
        std::fprintf(stderr, "\r\033[K");
        m_progress_shown = false;
    }

private:
    bool m_enabled;
    bool m_progress_shown = false;
};

nlohmann::json snapshot_json(const ProgressSnapshot& snapshot)
{
    return {
        { "phase", phase_name(snapshot.phase) },
        { "elapsed_secs", span_seconds(snapshot.elapsed) },
        { "duration_secs", span_seconds(snapshot.duration) },
        { "mbps", snapshot.mbps },
        { "bytes", snapshot.bytes },
    };
}

// One interval of the working-conditions stage, in the style of the phases' lines: the phase
// "Responsiveness", its direction, the whole seconds it has run of its limit, and its figures so
// far: the capacity (the moving average), what the last interval alone moved, and the RPM (null
// until the probes have answered).
nlohmann::json interval_json(Phase phase, const engine::DirectionFigures& figures, std::uint64_t limit_secs)
{
    return {
        { "phase", "Responsiveness" },
        { "direction", phase_name(phase) },
        { "elapsed_secs", figures.intervals },
        { "duration_secs", limit_secs },
        { "capacity_mbps", figures.capacity_mbps },
        { "interval_mbps",
            figures.goodput_per_interval_mbps.empty() ? 0.0 : figures.goodput_per_interval_mbps.back() },
        { "connections", figures.connections },
        { "rpm", figures.rpm ? nlohmann::json(*figures.rpm) : nlohmann::json(nullptr) },
        { "rpm_confidence", engine::confidence_name(figures.confidence) },
    };
}

void write_json_lines(std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    if (!lines.empty()) std::fflush(stderr);
    lines.clear();
}

// Drains the run's events until it has finished, looking at Ctrl-C between waits. The 50 ms
// wait is the window's frame interval, so the terminal updates as often as the window would.
Outcome follow_run(
    EventReceiver& events, const CancelFlag& cancel, const Options& options, Terminal& terminal)
{
    Outcome outcome;
    std::optional<ProgressSnapshot> pending_progress;
    for (;;) {
        if (platform::interrupt_received() && !cancel.is_set()) {
            cancel.set();
            terminal.end_progress_line();
            terminal.status("Cancelling...");
        }
        auto received = events.recv_for(event_wait);
        if (std::holds_alternative<ChannelDisconnected>(received)) break;
        if (std::holds_alternative<ChannelEmpty>(received)) {
            if (pending_progress) terminal.progress(*pending_progress);
            pending_progress.reset();
            continue;
        }
        auto& event = std::get<TestEvent>(received);
        if (std::holds_alternative<Finished>(event)) break;
        if (auto* status = std::get_if<StatusText>(&event)) {
            if (status->text == cancelled_text && cancel.is_set()) outcome.cancelled = true;
            if (pending_progress) terminal.progress(*pending_progress);
            pending_progress.reset();
            if (!options.format) terminal.status(status->text);
        } else if (auto* report = std::get_if<ProgressReport>(&event)) {
            if (options.progress_json) {
                std::fprintf(stderr, "%s\n", snapshot_json(report->snapshot).dump().c_str());
                std::fflush(stderr);
            }
            if (!options.format) pending_progress = report->snapshot;
        } else if (auto* results = std::get_if<RunResults>(&event)) {
            outcome.results = results->results;
        } else if (auto* error = std::get_if<RunError>(&event)) {
            outcome.error = error->text;
        }
    }
    terminal.clear_progress();
    return outcome;
}

// "41 ms down / 27 ms up", for the phases that finished; a phase without a loaded figure reads "n/a".
std::string loaded_latency_pair(const engine::MeasuredStages& measured)
{
    const auto side = [](const std::optional<double>& latency_ms) {
        return latency_ms ? ui::format_latency(*latency_ms) : std::string("n/a");
    };
    auto pair = side(measured.figures.download_loaded_latency_ms) + " down";
    if (measured.upload) pair += " / " + side(measured.figures.upload_loaded_latency_ms) + " up";
    return pair;
}

// One line of the human output. Every value starts in the same column, one past the longest
// label, whichever lines a run prints, so that runs read alike one under the other.
void print_line(std::string_view label, const std::string& value)
{
    constexpr std::string_view longest_label = "Loaded latency:";
    std::printf("%-*s %s\n", static_cast<int>(longest_label.size()), (std::string(label) + ":").c_str(),
        value.c_str());
}

// The lines of the stages that finished: all of them for a completed run.
void print_results(const engine::MeasuredStages& measured, bool loaded_latency)
{
    const TestResults& results = measured.figures;
    if (measured.latency) {
        print_line("Latency", ui::format_latency(results.latency_ms));
        print_line("Jitter", ui::format_jitter(results.jitter_ms) + " ms");
    }
    if (!measured.download) return;
    // Left out when the probes were turned off; shown with "n/a" when a phase was too short for them.
    if (loaded_latency) print_line("Loaded latency", loaded_latency_pair(measured));
    print_line("Download", ui::format_rate(results.download_mbps));
    if (measured.upload) print_line("Upload", ui::format_rate(results.upload_mbps));
    auto moved = ui::format_bytes(results.download_bytes) + " down";
    if (measured.upload) moved += " / " + ui::format_bytes(results.upload_bytes) + " up";
    print_line("Data moved", moved);
}

// "941.2 Mbps down (7 connections)": one decimal, as a capacity over many connections is rough.
std::string capacity_text(const engine::DirectionFigures& figures)
{
    std::array<char, 64> text {};
    std::snprintf(text.data(), text.size(), "%.1f Mbps", figures.capacity_mbps);
    return text.data();
}

std::string rpm_text(const engine::DirectionFigures& figures)
{
    if (!figures.rpm) return "n/a";
    std::array<char, 64> text {};
    std::snprintf(text.data(), text.size(), "%.0f RPM", *figures.rpm);
    return text.data();
}

// The three lines of the working-conditions stage, for the directions that finished. "Working
// latency:" is one character longer than the other labels; its value follows it after one space
// rather than moving every other line's values.
void print_responsiveness(const engine::ResponsivenessFigures& figures)
{
    if (!figures.download) return;
    const auto& down = *figures.download;
    const auto* up = figures.upload ? &*figures.upload : nullptr;
    auto capacity = capacity_text(down) + " down (" + std::to_string(down.connections) + " connection"
        + (down.connections == 1 ? ")" : "s)");
    if (up) capacity += " / " + capacity_text(*up) + " up (" + std::to_string(up->connections) + ")";
    print_line("Capacity", capacity);
    auto rpm = rpm_text(down) + " down (" + std::string(engine::confidence_name(down.confidence)) + ")";
    if (up)
        rpm += " / " + rpm_text(*up) + " up (" + std::string(engine::confidence_name(up->confidence)) + ")";
    print_line("Responsiveness", rpm);
    const auto latency = [](const engine::DirectionFigures& side) {
        return side.working_latency_ms ? ui::format_latency(*side.working_latency_ms) : std::string("n/a");
    };
    auto working = latency(down) + " down";
    if (up) working += " / " + latency(*up) + " up";
    print_line("Working latency", working);
}

int bad_arguments(const std::string& message)
{
    std::fprintf(stderr, "brisklane-cli: %s\nUsage: %s (--help for more)\n", message.c_str(), synopsis);
    return exit_bad_arguments;
}

IpVersion ip_version(const Options& options)
{
    if (options.ipv4_only) return IpVersion::V4;
    if (options.ipv6_only) return IpVersion::V6;
    return IpVersion::Any;
}

// The check of --duration: a whole number of seconds in the window's range, or what is wrong.
std::string duration_problem(const std::string& text)
{
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()
        || seconds < min_duration_secs || seconds > max_duration_secs)
        return "SECONDS must be a whole number from " + std::to_string(min_duration_secs) + " to "
            + std::to_string(max_duration_secs) + ", not " + text;
    return {};
}

// The check of --responsiveness-time: a whole number of seconds from 1 to 60, or what is wrong.
std::string responsiveness_time_problem(const std::string& text)
{
    constexpr std::uint64_t longest = 60;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 1
        || seconds > longest)
        return "SECONDS must be a whole number from 1 to " + std::to_string(longest) + ", not " + text;
    return {};
}

// What the command line asks for, or the exit status when it asks for nothing more: help, the
// version, or arguments that make no sense.
std::variant<Options, int> parse_options(int argc, char** argv)
{
    Options options;
    CLI::App app { "Measures latency, jitter and HTTP download and upload throughput.", "brisklane-cli" };
    app.footer(help_footer);
    auto* download_url
        = app.add_option("-d,--download-url", options.download_url, "endpoint that serves large GET bodies")
              ->type_name("URL")
              ->capture_default_str();
    auto* upload_url
        = app.add_option("-u,--upload-url", options.upload_url, "endpoint that accepts large POST bodies")
              ->type_name("URL")
              ->capture_default_str();
    app.add_option("--config-url", options.config_url,
           "take both endpoints from the discovery document at this URL (its large download and its upload)")
        ->type_name("URL")
        ->excludes(download_url)
        ->excludes(upload_url);
    app.add_option("-t,--duration", options.duration_secs,
           "length of each transfer phase, " + std::to_string(min_duration_secs) + " to "
               + std::to_string(max_duration_secs))
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::Validator(duration_problem, ""));
    const std::vector<std::pair<std::string, std::optional<MachineFormat>>> format_names {
        { "human", std::nullopt },
        { "json", MachineFormat::Json },
        { "csv", MachineFormat::Csv },
        { "prometheus", MachineFormat::Prometheus },
    };
    const auto format_problem = [&format_names](const std::string& name) -> std::string {
        for (const auto& known : format_names)
            if (name == known.first) return {};
        return "FORMAT must be human, json, csv or prometheus, not " + name;
    };
    auto* format
        = app.add_option_function<std::string>(
                 "--format",
                 [&](const std::string& name) {
                     for (const auto& [known, value] : format_names)
                         if (name == known) options.format = value;
                 },
                 "how the results are written: human, json, csv or prometheus, as under Formats below")
              ->type_name("FORMAT")
              ->default_str("human")
              ->check(CLI::Validator(format_problem, ""));
    app.add_flag_callback(
           "--json", [&options] { options.format = MachineFormat::Json; }, "short for --format json")
        ->excludes(format);
    app.add_flag("--csv-header", options.csv_header, "print the CSV header line and exit, without a run");
    auto* ipv4 = app.add_flag("-4", options.ipv4_only, "resolve and connect over IPv4 only");
    app.add_flag("-6", options.ipv6_only, "resolve and connect over IPv6 only")->excludes(ipv4);
    app.add_option("--interface", options.source_interface,
           "send from this network interface (a name such as eth0) or this local address")
        ->type_name("NAME|ADDRESS");
    app.add_flag("--progress-json", options.progress_json, "write progress as JSON lines to standard error");
    app.add_flag("--no-loaded-latency", options.no_loaded_latency,
        "skip the latency probes that run beside the download and the upload");
    auto* responsiveness = app.add_flag("--responsiveness", options.responsiveness,
        "after the run, measure capacity over several connections and responsiveness (RPM) under that load");
    app.add_flag("--responsiveness-only", options.responsiveness_only,
           "measure capacity and responsiveness alone, without the run")
        ->excludes(responsiveness);
    app.add_option("--responsiveness-time", options.responsiveness_secs,
           "time limit of each direction of the responsiveness test, 1 to 60")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::Validator(responsiveness_time_problem, ""));
    // Last, so that --help and --version close the list, as in the man page.
    options::use_help_formatter(
        app, synopsis, help_name_column, std::string("brisklane-cli ") + BRISKLANE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return bad_arguments(error.what());
    }
    return options;
}

// The run's settings, or what is wrong with the options. An interface that does not exist is
// refused here, before any request.
Result<TestConfig> make_config(const Options& options)
{
    TestConfig config { trim_white_space(options.download_url), trim_white_space(options.upload_url),
        std::chrono::seconds(static_cast<std::int64_t>(options.duration_secs)) };
    config.route = NetworkRoute { ip_version(options), options.source_interface };
    config.loaded_latency = !options.no_loaded_latency;
    if (config.download_url.empty() || config.upload_url.empty())
        return fail(std::string(urls_required_text));
    if (!config.route.source_interface.empty()
        && !platform::local_interface_exists(config.route.source_interface))
        return fail("--interface " + config.route.source_interface
            + ": no network interface of this name and no address of this machine");
    return config;
}

// A URL that cannot be a request URL is refused before any request, with the option it came from
// (for URLs read from a discovery document, the option that named the document and their field).
Result<> check_urls(
    const TestConfig& config, std::string_view download_option, std::string_view upload_option)
{
    for (const auto& [option, url] : { std::pair { download_option, &config.download_url },
             std::pair { upload_option, &config.upload_url } }) {
        if (auto checked = engine::check_request_url(*url, config.route.ip_version); !checked)
            return fail(std::string(option) + ": " + checked.error());
    }
    return {};
}

// Puts the endpoints that the discovery document at --config-url names in place of the two URL
// options. It runs before Ctrl-C is caught: nothing has been measured yet, so Ctrl-C simply ends the
// program. A client of its own keeps the run's client (built on the worker) untouched.
Result<> take_discovered_urls(TestConfig& config, const std::string& config_url)
{
    auto client = engine::build_http_client(Span {}, config.route);
    if (!client) return fail(client.error());
    auto urls = engine::fetch_discovery_document(*client, config_url, CancelFlag {});
    if (!urls) return fail(std::move(urls).error());
    config.download_url = std::move(urls->large_download_url);
    config.upload_url = std::move(urls->upload_url);
    return {};
}

// Starts the run on its worker thread, which keeps the figures of each finished stage in
// `measured`; a thread the system refuses gives the reason.
Result<std::thread> start_worker(
    EventSender sender, const TestConfig& config, const CancelFlag& cancel, engine::MeasuredStages& measured)
{
    // Ctrl-C is for the main thread: the worker (and any thread it starts) must not take it, so
    // that no system call of the transfer is cut short by it.
    const platform::InterruptsHeldBack held_back;
    // `measured` is read only after the worker has been joined.
    TestRunner runner
        = [&measured](TestConfig run_config, const EventSender& events, const CancelFlag& flag) {
              return engine::run_test_with_schedules(std::move(run_config), events, flag, {}, &measured);
          };
    try {
        return std::thread(run_worker, std::move(sender), config, cancel, std::move(runner));
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
}

// The working-conditions stage on a thread of its own, while this one looks at Ctrl-C as often as
// during the run.
StageOutcome run_stage(
    const TestConfig& config, const Options& options, const CancelFlag& cancel, Terminal& terminal)
{
    StageOutcome outcome;
    engine::ResponsivenessSettings settings;
    settings.download_url = config.download_url;
    settings.upload_url = config.upload_url;
    settings.direction_secs = options.responsiveness_secs;
    settings.route = config.route;
    terminal.status("Measuring responsiveness...");
    std::atomic<bool> done { false };
    Result<> ended;
    // The latest interval's figures, and with --progress-json every interval's line, handed from
    // the stage's thread to this one, which alone writes to the terminal.
    std::mutex latest_lock;
    std::optional<std::string> latest;
    std::vector<std::string> json_lines;
    const engine::ResponsivenessProgress progress
        = [&](Phase phase, const engine::DirectionFigures& figures) {
              auto line = std::string("Responsiveness ") + (phase == Phase::Download ? "down  " : "up  ")
                  + capacity_text(figures) + "  " + std::to_string(figures.connections) + " conn.  "
                  + rpm_text(figures) + "  " + std::to_string(figures.intervals) + " / "
                  + std::to_string(settings.direction_secs) + " s";
              const std::lock_guard lock(latest_lock);
              latest = std::move(line);
              if (options.progress_json)
                  json_lines.push_back(interval_json(phase, figures, settings.direction_secs).dump());
          };
    std::thread stage;
    try {
        const platform::InterruptsHeldBack held_back;
        stage = std::thread([&] {
            ended = engine::run_responsiveness_stage(settings, cancel, outcome.figures, progress);
            done = true;
        });
    } catch (const std::system_error& error) {
        outcome.error = std::string("could not start the measurement thread (") + error.what() + ")";
        return outcome;
    }
    while (!done) {
        if (platform::interrupt_received() && !cancel.is_set()) {
            cancel.set();
            terminal.end_progress_line();
            terminal.status("Cancelling...");
        }
        std::this_thread::sleep_for(event_wait);
        const std::lock_guard lock(latest_lock);
        write_json_lines(json_lines);
        if (latest && !cancel.is_set()) terminal.progress_line(*latest);
        latest.reset();
    }
    stage.join();
    write_json_lines(json_lines);
    terminal.clear_progress();
    if (!ended) {
        outcome.cancelled = ended.error() == cancelled_text && cancel.is_set();
        outcome.error = ended.error();
    }
    return outcome;
}

// Why the run did not complete, or none when it did.
std::optional<std::string> ended_early(const Outcome& outcome)
{
    if (outcome.results) return std::nullopt;
    if (outcome.error) return outcome.error;
    if (outcome.cancelled) return std::string(cancelled_text);
    // A worker that ended without a closing event is a failure of ours, not of the network.
    return "the measurement ended without a result";
}

// Writes what the run measured in the chosen format, then why it ended early if it did; returns
// the exit status.
int report(bool cancelled, const RunRecord& record, const Options& options)
{
    const bool has_figures = record.measured.latency
        || (record.responsiveness != nullptr && record.responsiveness->download.has_value());
    // A run that failed before its first stage finished has nothing to show but its failure,
    // except in a metrics file, which is rewritten after every run and must show a failed one too.
    if (!options.format) {
        print_results(record.measured, record.config.loaded_latency);
        if (record.responsiveness != nullptr) print_responsiveness(*record.responsiveness);
    } else if (!record.error || has_figures || options.format == MachineFormat::Prometheus) {
        std::fputs(format_run(*options.format, record).c_str(), stdout);
    }
    if (!record.error) return exit_success;
    // On a terminal the figures come before the failure.
    std::fflush(stdout);
    if (cancelled) return exit_interrupted;
    std::fprintf(stderr, "Error: %s\n", record.error->c_str());
    return exit_run_failed;
}

int run(int argc, char** argv)
{
    auto parsed = parse_options(argc, argv);
    if (const auto* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);
    if (options.csv_header) {
        std::printf("%s\n", csv_header(options.responsiveness || options.responsiveness_only).c_str());
        return exit_success;
    }
    auto config = make_config(options);
    if (!config) return bad_arguments(config.error());
    const auto config_url = trim_white_space(options.config_url);
    const auto checked = config_url.empty() ? check_urls(*config, "--download-url", "--upload-url")
                                            : engine::check_request_url(config_url, config->route.ip_version);
    if (!checked) {
        std::fprintf(
            stderr, "Error: %s%s\n", config_url.empty() ? "" : "--config-url: ", checked.error().c_str());
        return exit_bad_arguments;
    }

    // curl's global state must exist before the worker starts and outlive every handle.
    const engine::CurlGlobal curl;
    if (!curl.ok()) {
        std::fprintf(stderr, "Error: the HTTP library could not be initialised\n");
        return exit_run_failed;
    }
    if (!config_url.empty()) {
        if (const auto taken = take_discovered_urls(*config, config_url); !taken) {
            std::fprintf(stderr, "Error: %s\n", taken.error().c_str());
            return exit_run_failed;
        }
        if (const auto urls
            = check_urls(*config, "--config-url: large_download_url", "--config-url: upload_url");
            !urls) {
            std::fprintf(stderr, "Error: %s\n", urls.error().c_str());
            return exit_bad_arguments;
        }
    }
    platform::catch_interrupts();
    Terminal terminal(!options.format && platform::standard_error_is_terminal());
    const CancelFlag cancel;
    const auto started = std::chrono::system_clock::now();
    engine::MeasuredStages measured;
    Outcome outcome;
    if (!options.responsiveness_only) {
        terminal.status("Starting...");
        auto [sender, receiver] = make_channel<TestEvent>();
        auto worker = start_worker(std::move(sender), *config, cancel, measured);
        if (!worker) {
            std::fprintf(
                stderr, "Error: could not start the measurement thread (%s)\n", worker.error().c_str());
            return exit_run_failed;
        }
        outcome = follow_run(receiver, cancel, options, terminal);
        worker->join();
    }
    const auto run_error = options.responsiveness_only ? std::nullopt : ended_early(outcome);
    if (!options.responsiveness && !options.responsiveness_only)
        return report(outcome.cancelled && !outcome.error,
            RunRecord { *config, started, measured, run_error }, options);
    StageOutcome stage;
    if (!run_error) stage = run_stage(*config, options, cancel, terminal);
    const bool cancelled = run_error ? outcome.cancelled && !outcome.error : stage.cancelled;
    return report(cancelled,
        RunRecord { *config, started, measured, run_error ? run_error : stage.error, &stage.figures },
        options);
}

} // namespace

} // namespace brisklane::cli

int main(int argc, char** argv)
{
    return brisklane::cli::run(argc, argv);
}
