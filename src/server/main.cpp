// brisklane-server: the other end of a measurement. It serves the two paths the program speaks,
// /__down and /__up, on a machine of the network the user wants to test.

#include "options/help_formatter.hpp"
#include "platform/interrupts.hpp"
#include "platform/open_files.hpp"
#include "platform/processors.hpp"
#include "server/address_ranges.hpp"
#include "server/history_desk.hpp"
#include "server/listen_addresses.hpp"
#include "server/number_text.hpp"
#include "server/pattern.hpp"
#include "server/server.hpp"
#include "server/start_screen.hpp"
#include "server/tokens.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace brisklane::server {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int exit_success = 0;
constexpr int exit_failed = 1;
constexpr int exit_bad_arguments = 2;

constexpr std::uint16_t default_port = 8080;
// Far above the largest request of a run (250,000,000 bytes), and still a bound on one request.
constexpr std::uint64_t default_max_bytes = 10'000'000'000;

// A terabit per second: far above any link, and small enough to turn into bytes without overflow.
constexpr double highest_rate_mbit = 1'000'000.0;
// One byte a second: a slower pace would round to no bytes at all, which would mean no cap.
constexpr double lowest_rate_mbit = 0.000008;

// Far more connections than the people and devices of a household open at once, tests and all,
// and still a small share of what the server can serve.
constexpr std::uint64_t default_max_per_client = 256;
constexpr std::uint64_t highest_max_per_client = 1'000'000;

constexpr const char* synopsis
    = "brisklane-server [--listen ADDR:PORT] [--max-bytes N] [--max-rate MBIT]\n"
      "                        [--max-per-client COUNT] [--tls-cert FILE --tls-key FILE]\n"
      "                        [--trusted-proxy CIDR...] [--metrics-from CIDR...]\n"
      "                        [--history [FILE] [--history-public] [--keep-addresses]\n"
      "                         [--plan-down MBPS] [--plan-up MBPS]] [--quiet]\n"
      "       brisklane-server token add NAME [--read] | list | revoke NAME [--history FILE]";
// Where the descriptions of --help start: after the longest option with its meta-variable.
constexpr std::size_t help_name_column = 24;
struct Options {
    std::string listen;
    // `listen` read, when it was given.
    std::optional<tcp::endpoint> listen_at;
    std::uint64_t max_bytes = default_max_bytes;
    double max_rate_mbit = 0.0;
    std::uint64_t max_per_client = default_max_per_client;
    std::string tls_cert;
    std::string tls_key;
    bool quiet = false;
    // --history given, with or without its file.
    bool history = false;
    std::string history_file;
    bool history_public = false;
    bool keep_addresses = false;
    std::optional<double> plan_down_mbps;
    std::optional<double> plan_up_mbps;
    std::vector<std::string> trusted_proxies;
    std::vector<std::string> metrics_from;
    // The two lists read.
    AddressRanges trusted_proxy_ranges;
    AddressRanges metrics_from_ranges;
};

// Where a server keeps its history when --history names no file: the state folder systemd gives
// the unit, the system's for root, else the user's.
std::string default_server_history()
{
    std::filesystem::path folder;
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && state[0] == '/') {
        // systemd lists one folder per StateDirectory=, separated by colons; ours is the first.
        const std::string_view folders(state);
        folder = std::string(folders.substr(0, folders.find(':')));
    } else if (geteuid() == 0) {
        folder = "/var/lib/brisklane-server";
    } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        folder = std::filesystem::path(xdg) / "brisklane-server";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        folder = std::filesystem::path(home) / ".local" / "state" / "brisklane-server";
    } else {
        folder = ".";
    }
    return (folder / "history.sqlite3").string();
}

void print_urls(const std::vector<std::string>& bases, std::uint16_t port)
{
    // A line that asks for a pair of URLs and then names none would leave the user guessing.
    if (bases.empty())
        std::printf(
            "brisklane-server is listening on port %u,\nbut this host has no address to name in a URL.\n",
            static_cast<unsigned>(port));
    else
        std::printf("brisklane-server is listening. In Brisklane or brisklane-cli, enter one pair:\n");
    for (const auto& base : bases)
        std::printf("  download %s/__down\n  upload   %s/__up\n", base.c_str(), base.c_str());
    std::fflush(stdout);
}

// Only for a person at a terminal: in a log or a pipe the code would be noise. One code, for the
// first address another device can reach, beside the list, so that the whole fits 80 x 24.
void draw_page_code(const std::vector<tcp::endpoint>& bound, bool https)
{
    const auto page = page_url_for_code(bound, https ? "https" : "http", interface_addresses());
    if (!page) return;
    for (const auto& line : page_code_block(*page))
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The checks of the two numbers, each a complete message after the option's name. Our own parse,
// because the library's takes "-5" for a byte count by wrapping it round, and NaN passes its range.
std::string byte_count_problem(const std::string& text)
{
    if (read_number<std::uint64_t>(text).kind != NumberText<std::uint64_t>::Kind::Valid)
        return "N must be a whole number of bytes from 0 to "
            + std::to_string(std::numeric_limits<std::uint64_t>::max());
    return {};
}

std::string rate_problem(const std::string& text)
{
    const auto rate = read_number<double>(text);
    if (rate.kind != NumberText<double>::Kind::Valid
        || !(rate.value >= lowest_rate_mbit && rate.value <= highest_rate_mbit))
        return "MBIT must be a number of megabits per second from 0.000008 to 1000000";
    return {};
}

std::string client_share_problem(const std::string& text)
{
    const auto count = read_number<std::uint64_t>(text);
    if (count.kind != NumberText<std::uint64_t>::Kind::Valid || count.value < 1
        || count.value > highest_max_per_client)
        return "COUNT must be a whole number of connections from 1 to 1000000";
    return {};
}

int bad_arguments(const std::string& message)
{
    std::fprintf(stderr, "brisklane-server: %s\nUsage: %s (--help for more)\n", message.c_str(), synopsis);
    return exit_bad_arguments;
}

int fail_start(const std::string& text)
{
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return exit_failed;
}

std::string plan_problem(const std::string& text)
{
    const auto rate = read_number<double>(text);
    if (rate.kind != NumberText<double>::Kind::Valid
        || !(rate.value > 0.0 && rate.value <= highest_rate_mbit))
        return "MBPS must be a number of megabits per second above 0, at most 1000000";
    return {};
}

void describe_history_options(CLI::App& app, Options& options)
{
    app.add_option("--history", options.history_file,
           "keep the results of probes and of the page in FILE (history.sqlite3 under $STATE_DIRECTORY, "
           "/var/lib/brisklane-server for root, else ~/.local/state/brisklane-server) and serve them to "
           "readers with a token; off by default")
        ->type_name("[FILE]")
        ->expected(0, 1);
    app.add_flag("--history-public", options.history_public, "let anyone read the history, with no token");
    app.add_flag("--keep-addresses", options.keep_addresses,
        "keep each result's client address whole, not only its /24 or /48 network");
    app.add_option(
           "--plan-down", options.plan_down_mbps, "the line's download plan, for the history's report")
        ->type_name("MBPS")
        ->check(CLI::Validator(plan_problem, ""));
    app.add_option("--plan-up", options.plan_up_mbps, "the line's upload plan, for the history's report")
        ->type_name("MBPS")
        ->check(CLI::Validator(plan_problem, ""));
}

std::string ranges_problem(const std::string& text)
{
    if (!AddressRanges::parse(text))
        return "CIDR must be an address or a network such as 10.0.0.0/8 or fd00::/8";
    return {};
}

void describe_network_options(CLI::App& app, Options& options)
{
    app.add_option("--trusted-proxy", options.trusted_proxies,
           "take a client's address from the PROXY protocol header or X-Forwarded-For only when the "
           "connection comes from one of these addresses or networks (a load balancer in front); from "
           "anyone else the headers are ignored")
        ->type_name("CIDR...")
        ->delimiter(',')
        ->check(CLI::Validator(ranges_problem, ""));
    app.add_option("--metrics-from", options.metrics_from,
           "let clients at these addresses or networks read /metrics without a token (with --history, a "
           "read token also reads them)")
        ->type_name("CIDR...")
        ->delimiter(',')
        ->check(CLI::Validator(ranges_problem, ""));
}

void describe_options(CLI::App& app, Options& options)
{
    app.add_option("--listen", options.listen,
           "address and port to listen on, an IPv6 address in brackets, as in [::1]:8080")
        ->type_name("ADDR:PORT")
        ->default_str("every IPv4 and IPv6 address, port 8080");
    app.add_option("--max-bytes", options.max_bytes,
           "the largest download a request may ask for and the largest upload body accepted, in bytes; "
           "larger requests get status 413")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Validator(byte_count_problem, ""));
    app.add_option("--max-rate", options.max_rate_mbit,
           "pace each client (an IPv4 address or an IPv6 /64), all its connections together, to at most "
           "MBIT megabits per second each way, from 0.000008 to 1000000, to demonstrate a slow link")
        ->type_name("MBIT")
        ->default_str("no limit")
        ->check(CLI::Validator(rate_problem, ""));
    app.add_option("--max-per-client", options.max_per_client,
           "serve at most COUNT connections at once from one client (an IPv4 address or an IPv6 /64) "
           "and close the others at once")
        ->type_name("COUNT")
        ->capture_default_str()
        ->check(CLI::Validator(client_share_problem, ""));
    auto* cert = app.add_option("--tls-cert", options.tls_cert,
                        "serve https with the certificate chain in FILE (PEM); SIGHUP reads it again")
                     ->type_name("FILE");
    auto* key = app.add_option("--tls-key", options.tls_key, "the private key of --tls-cert, in FILE (PEM)")
                    ->type_name("FILE");
    cert->needs(key);
    key->needs(cert);
    describe_history_options(app, options);
    describe_network_options(app, options);
    app.add_flag("--quiet", options.quiet, "print nothing but errors");
    // Last, so that --help and --version close the list, as in the man page.
    options::use_help_formatter(
        app, synopsis, help_name_column, std::string("brisklane-server ") + BRISKLANE_VERSION);
}

// Reads the command line into `options`; the exit status when the program ends there, with
// --help, --version or arguments it does not understand.
std::optional<int> read_arguments(int argc, char** argv, Options& options)
{
    CLI::App app { "Serves the download and upload paths that Brisklane and brisklane-cli measure against.",
        "brisklane-server" };
    describe_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return bad_arguments(error.what());
    }
    options.history = app.count("--history") > 0;
    const bool history_options
        = options.history_public || options.keep_addresses || options.plan_down_mbps || options.plan_up_mbps;
    if (history_options && !options.history)
        return bad_arguments("--history-public, --keep-addresses and the plan are options of --history");
    if (options.history && options.history_file.empty()) options.history_file = default_server_history();
    for (auto [texts, ranges] : { std::pair { &options.trusted_proxies, &options.trusted_proxy_ranges },
             { &options.metrics_from, &options.metrics_from_ranges } }) {
        std::string joined;
        for (const auto& text : *texts)
            joined += text + " ";
        *ranges = *AddressRanges::parse(joined);
    }
    if (options.listen.empty()) return std::nullopt;
    options.listen_at = parse_listen(options.listen);
    if (!options.listen_at)
        return bad_arguments("--listen wants ADDR:PORT, such as 0.0.0.0:8080 or [::1]:8080");
    return std::nullopt;
}

ServeSettings serve_settings(const Options& options, const platform::MemoryFile& pattern)
{
    ServeSettings settings;
    settings.https = !options.tls_cert.empty();
    settings.max_bytes = options.max_bytes;
    settings.max_bytes_per_second = static_cast<std::uint64_t>(options.max_rate_mbit * 1e6 / 8.0);
    settings.pattern = &pattern;
    settings.max_connections = connection_cap(platform::open_file_limit());
    settings.max_connections_per_client = static_cast<std::size_t>(options.max_per_client);
    settings.trusted_proxies = options.trusted_proxy_ranges;
    settings.metrics_from = options.metrics_from_ranges;
    return settings;
}

// What SIGHUP calls: the pair read again, or none, said why, when it cannot be used.
std::function<TlsContext()> tls_reloader(const Options& options)
{
    return [cert_file = options.tls_cert, key_file = options.tls_key, quiet = options.quiet] {
        auto loaded = load_tls_pair(cert_file, key_file);
        if (!loaded) {
            std::fprintf(stderr, "Error: %s; the certificate in use stays\n", loaded.error().c_str());
            return TlsContext {};
        }
        if (!quiet) std::printf("Read the certificate and key again; new connections get them.\n");
        std::fflush(stdout);
        return std::move(*loaded);
    };
}

Result<std::vector<tcp::endpoint>> listen(SpeedServer& server, const Options& options)
{
    const Listen on_server
        = [&server](const tcp::endpoint& where, bool v6_only) { return server.listen(where, v6_only); };
    if (options.listen_at) return listen_on(on_server, *options.listen_at);
    return listen_everywhere(on_server, default_port);
}

void announce(const std::vector<tcp::endpoint>& bound, bool https)
{
    const auto bases = base_urls(bound, https ? "https" : "http", interface_addresses());
    print_urls(bases, bound.front().port());
    if (!bases.empty() && isatty(STDOUT_FILENO) == 1) draw_page_code(bound, https);
}

int run(int argc, char** argv)
{
    Options options;
    if (const auto status = read_arguments(argc, argv, options)) return *status;
    // A client that goes away mid-body must not end the server.
    platform::ignore_broken_pipes();
    auto pattern = make_pattern_file();
    if (!pattern) return fail_start(pattern.error());
    const bool https = !options.tls_cert.empty();
    TlsContext tls;
    if (https) {
        auto loaded = load_tls_pair(options.tls_cert, options.tls_key);
        if (!loaded) return fail_start(loaded.error());
        tls = std::move(*loaded);
    }
    SpeedServer server(serve_settings(options, *pattern), platform::usable_processors());
    if (https) server.use_tls(tls, tls_reloader(options));
    if (options.history) {
        auto desk = HistoryDesk::open({ options.history_file, options.history_public, options.keep_addresses,
            { options.plan_down_mbps, options.plan_up_mbps } });
        if (auto* failed = std::get_if<history::StoreFailure>(&desk)) return fail_start(failed->text);
        server.keep_history(std::move(std::get<std::unique_ptr<HistoryDesk>>(desk)));
    }
    const auto bound = listen(server, options);
    if (!bound) return fail_start(bound.error());
    if (!options.quiet) announce(*bound, https);
    if (!options.quiet && options.history) {
        std::printf("Keeping the history in %s%s; its page is /history.\n", options.history_file.c_str(),
            options.history_public ? ", readable by anyone" : "");
        std::fflush(stdout);
    }
    server.run();
    return exit_success;
}

} // namespace

} // namespace brisklane::server

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "token")
        return brisklane::server::run_token_command(
            argc - 1, argv + 1, brisklane::server::default_server_history());
    return brisklane::server::run(argc, argv);
}
