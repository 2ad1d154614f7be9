// The server's command line: its options in groups (the transfers, TLS, the history, the network's
// proxies and metrics readers), each checked as it is read, and their help.

#include "server/server_options.hpp"

#include "history/pg/pg_store.hpp"
#include "options/help_formatter.hpp"
#include "server/listen_addresses.hpp"
#include "server/number_text.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace brisklane::server {

namespace {

constexpr int exit_bad_arguments = 2;

// A terabit per second: far above any link, and small enough to turn into bytes without overflow.
constexpr double highest_rate_mbit = 1'000'000.0;
// One byte a second: a slower pace would round to no bytes at all, which would mean no cap.
constexpr double lowest_rate_mbit = 0.000008;

constexpr std::uint64_t highest_max_per_client = 1'000'000;

constexpr const char* synopsis
    = "brisklane-server [--listen ADDR:PORT] [--max-bytes N] [--max-rate MBIT]\n"
      "                        [--max-per-client COUNT] [--tls-cert FILE --tls-key FILE]\n"
      "                        [--trusted-proxy CIDR...] [--metrics-from CIDR...]\n"
      "                        [--history [FILE|URL] [--history-connections N] [--history-public]\n"
      "                         [--keep-addresses] [--plan-down MBPS] [--plan-up MBPS]] [--quiet]\n"
      "       brisklane-server token add NAME [--read] | list | revoke NAME [--history FILE|URL]";
// Where the descriptions of --help start: after the longest option with its meta-variable.
constexpr std::size_t help_name_column = 24;

// The most --history-connections takes: fewer than a shared database's own limit on connections (100
// by default), so that one server cannot take them all.
constexpr std::size_t most_history_connections = 64;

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

using Problem = std::function<std::string(const std::string&)>;

// A count of connections from 1 to `most`, said with the option's meta-variable.
Problem connections_problem(std::string meta, std::uint64_t most)
{
    return [meta = std::move(meta), most](const std::string& text) -> std::string {
        const auto count = read_number<std::uint64_t>(text);
        if (count.kind == NumberText<std::uint64_t>::Kind::Valid && count.value >= 1 && count.value <= most)
            return {};
        return meta + " must be a whole number of connections from 1 to " + std::to_string(most);
    };
}

// An option whose text `problem` checks, with the whole message after the option's name.
template<class T>
CLI::Option* checked_option(
    CLI::App& app, const char* name, T& value, const char* help, const char* meta, const Problem& problem)
{
    return app.add_option(name, value, help)->type_name(meta)->check(CLI::Validator(problem, ""));
}

void describe_transfer_options(CLI::App& app, ServerOptions& options)
{
    app.add_option("--listen", options.listen,
           "address and port to listen on, an IPv6 address in brackets, as in [::1]:8080")
        ->type_name("ADDR:PORT")
        ->default_str("every IPv4 and IPv6 address, port 8080");
    checked_option(app, "--max-bytes", options.max_bytes,
        "the largest download a request may ask for and the largest upload body accepted, in bytes; "
        "larger requests get status 413",
        "N", byte_count_problem)
        ->capture_default_str();
    checked_option(app, "--max-rate", options.max_rate_mbit,
        "pace each client (an IPv4 address or an IPv6 /64), all its connections together, to at most "
        "MBIT megabits per second each way, from 0.000008 to 1000000, to demonstrate a slow link",
        "MBIT", rate_problem)
        ->default_str("no limit");
    checked_option(app, "--max-per-client", options.max_per_client,
        "serve at most COUNT connections at once from one client (an IPv4 address or an IPv6 /64) "
        "and close the others at once",
        "COUNT", connections_problem("COUNT", highest_max_per_client))
        ->capture_default_str();
}

void describe_tls_options(CLI::App& app, ServerOptions& options)
{
    auto* cert = app.add_option("--tls-cert", options.tls_cert,
                        "serve https with the certificate chain in FILE (PEM); SIGHUP reads it again")
                     ->type_name("FILE");
    auto* key = app.add_option("--tls-key", options.tls_key, "the private key of --tls-cert, in FILE (PEM)")
                    ->type_name("FILE");
    cert->needs(key);
    key->needs(cert);
}

std::string plan_problem(const std::string& text)
{
    const auto rate = read_number<double>(text);
    if (rate.kind != NumberText<double>::Kind::Valid
        || !(rate.value > 0.0 && rate.value <= highest_rate_mbit))
        return "MBPS must be a number of megabits per second above 0, at most 1000000";
    return {};
}

void describe_history_options(CLI::App& app, ServerOptions& options)
{
    app.add_option("--history", options.history_file,
           "keep the results of probes and of the page in FILE (history.sqlite3 under $STATE_DIRECTORY, "
           "/var/lib/brisklane-server for root, else ~/.local/state/brisklane-server) and serve them to "
           "readers with a token; off by default. A postgresql:// or postgres:// URL keeps it in that "
           "PostgreSQL database instead, which several servers may share")
        ->type_name("[FILE|URL]")
        ->expected(0, 1);
    checked_option(app, "--history-connections", options.history_connections,
        "keep N connections to the history's PostgreSQL database, each serving one request at a time", "N",
        connections_problem("N", most_history_connections))
        ->default_str(std::to_string(default_history_connections));
    app.add_flag("--history-public", options.history_public, "let anyone read the history, with no token");
    app.add_flag("--keep-addresses", options.keep_addresses,
        "keep each result's client address whole, not only its /24 or /48 network");
    checked_option(app, "--plan-down", options.plan_down_mbps,
        "the line's download plan, for the history's report", "MBPS", plan_problem);
    checked_option(app, "--plan-up", options.plan_up_mbps, "the line's upload plan, for the history's report",
        "MBPS", plan_problem);
}

std::string ranges_problem(const std::string& text)
{
    if (!AddressRanges::parse(text))
        return "CIDR must be an address or a network such as 10.0.0.0/8 or fd00::/8";
    return {};
}

void describe_network_options(CLI::App& app, ServerOptions& options)
{
    checked_option(app, "--trusted-proxy", options.trusted_proxies,
        "take a client's address from the PROXY protocol header or X-Forwarded-For only when the "
        "connection comes from one of these addresses or networks (a load balancer in front); from "
        "anyone else the headers are ignored",
        "CIDR...", ranges_problem)
        ->delimiter(',');
    checked_option(app, "--metrics-from", options.metrics_from,
        "let clients at these addresses or networks read /metrics without a token (with --history, a "
        "read token also reads them)",
        "CIDR...", ranges_problem)
        ->delimiter(',');
}

void describe_options(CLI::App& app, ServerOptions& options)
{
    describe_transfer_options(app, options);
    describe_tls_options(app, options);
    describe_history_options(app, options);
    describe_network_options(app, options);
    app.add_flag("--quiet", options.quiet, "print nothing but errors");
    // Last, so that --help and --version close the list, as in the man page.
    options::use_help_formatter(
        app, synopsis, help_name_column, std::string("brisklane-server ") + BRISKLANE_VERSION);
}

int bad_arguments(const std::string& message)
{
    std::fprintf(stderr, "brisklane-server: %s\nUsage: %s (--help for more)\n", message.c_str(), synopsis);
    return exit_bad_arguments;
}

// The history's options that make sense only together, once all are read.
std::optional<std::string> history_problem(const ServerOptions& options)
{
    const bool history_options
        = options.history_public || options.keep_addresses || options.plan_down_mbps || options.plan_up_mbps;
    if ((history_options || options.history_connections) && !options.history)
        return "--history-public, --keep-addresses, --history-connections and the plan are options of "
               "--history";
    if (options.history_connections && !history::pg::is_database_url(options.history_file))
        return "--history-connections is for a history kept in PostgreSQL (a postgresql:// URL)";
    return std::nullopt;
}

// Each list of addresses and networks as one, its parts checked already as they were read.
void read_ranges(ServerOptions& options)
{
    for (auto [texts, ranges] : { std::pair { &options.trusted_proxies, &options.trusted_proxy_ranges },
             { &options.metrics_from, &options.metrics_from_ranges } }) {
        std::string joined;
        for (const auto& text : *texts)
            joined += text + " ";
        *ranges = *AddressRanges::parse(joined);
    }
}

} // namespace

std::optional<int> read_arguments(int argc, char** argv, ServerOptions& options)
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
    if (const auto problem = history_problem(options)) return bad_arguments(*problem);
    if (options.history && options.history_file.empty()) options.history_file = default_server_history();
    read_ranges(options);
    if (options.listen.empty()) return std::nullopt;
    options.listen_at = parse_listen(options.listen);
    if (!options.listen_at)
        return bad_arguments("--listen wants ADDR:PORT, such as 0.0.0.0:8080 or [::1]:8080");
    return std::nullopt;
}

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

} // namespace brisklane::server
