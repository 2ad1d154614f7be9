// brisklane-server: the other end of a measurement. It serves the two paths the program speaks,
// /__down and /__up, on a machine of the network the user wants to test.

#include "options/help_formatter.hpp"
#include "platform/interrupts.hpp"
#include "platform/local_interface.hpp"
#include "platform/open_files.hpp"
#include "platform/processors.hpp"
#include "server/pattern.hpp"
#include "server/qr_code.hpp"
#include "server/server.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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

constexpr const char* synopsis = "brisklane-server [--listen ADDR:PORT] [--max-bytes N] [--max-rate MBIT]\n"
                                 "                        [--tls-cert FILE --tls-key FILE] [--quiet]";
// Where the descriptions of --help start: after the longest option with its meta-variable.
constexpr std::size_t help_name_column = 24;
struct Options {
    std::string listen;
    std::uint64_t max_bytes = default_max_bytes;
    double max_rate_mbit = 0.0;
    std::string tls_cert;
    std::string tls_key;
    bool quiet = false;
};

// "ADDR:PORT", an IPv6 address in brackets.
std::optional<tcp::endpoint> parse_listen(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size())
        return std::nullopt;
    boost::system::error_code bad_address;
    const auto address = net::ip::make_address(std::string(host), bad_address);
    if (bad_address || address.is_v6() != bracketed) return std::nullopt;
    return tcp::endpoint(address, port);
}

// The addresses of this host's interfaces that are up, of the family of `wildcard`. IPv6 link-local
// addresses need an interface name in the URL, which the window's field would not take well.
std::vector<net::ip::address> local_addresses(const net::ip::address& wildcard)
{
    const auto family = wildcard.is_v4() ? platform::AddressFamily::V4 : platform::AddressFamily::V6;
    std::vector<net::ip::address> found;
    for (const auto& text : platform::local_addresses(family, true)) {
        boost::system::error_code bad;
        const auto address = net::ip::make_address(text, bad);
        if (!bad && !(address.is_v6() && address.to_v6().is_link_local())) found.push_back(address);
    }
    return found;
}

// "SCHEME://ADDRESS:PORT" for each address a client can reach the server at.
std::vector<std::string> base_urls(const std::vector<tcp::endpoint>& bound, const std::string& scheme)
{
    std::vector<std::string> bases;
    for (const auto& endpoint : bound) {
        const auto addresses = endpoint.address().is_unspecified() ? local_addresses(endpoint.address())
                                                                   : std::vector { endpoint.address() };
        for (const auto& address : addresses) {
            const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
            bases.push_back(scheme + "://" + host + ":" + std::to_string(endpoint.port()));
        }
    }
    return bases;
}

void print_urls(const std::vector<std::string>& bases)
{
    std::printf("brisklane-server is listening. Enter one pair of URLs in Brisklane or brisklane-cli:\n");
    for (const auto& base : bases)
        std::printf("  download %s/__down\n  upload   %s/__up\n", base.c_str(), base.c_str());
    std::fflush(stdout);
}

// Only for a person at a terminal: in a log or a pipe the codes would be noise.
void draw_page_codes(const std::vector<std::string>& bases)
{
    std::printf("To test from a phone or tablet, open the page with its camera:\n");
    for (const auto& base : bases) {
        const auto page = base + "/";
        const auto code = encode_qr(page);
        if (!code) continue;
        std::printf("  %s\n", page.c_str());
        for (const auto& line : draw_qr(*code))
            std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
}

// The checks of the two numbers, each a complete message after the option's name. Our own parse,
// because the library's takes "-5" for a byte count by wrapping it round, and NaN passes its range.
std::string byte_count_problem(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return "N must be a whole number of bytes from 0 to "
            + std::to_string(std::numeric_limits<std::uint64_t>::max());
    return {};
}

std::string rate_problem(const std::string& text)
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()
        || !(value >= lowest_rate_mbit && value <= highest_rate_mbit))
        return "MBIT must be a number of megabits per second from 0.000008 to 1000000";
    return {};
}

int bad_arguments(const std::string& message)
{
    std::fprintf(stderr, "brisklane-server: %s\nUsage: %s (--help for more)\n", message.c_str(), synopsis);
    return exit_bad_arguments;
}

int run(int argc, char** argv)
{
    Options options;
    CLI::App app { "Serves the download and upload paths that Brisklane and brisklane-cli measure against.",
        "brisklane-server" };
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
           "pace each connection to at most MBIT megabits per second, from 0.000008 to 1000000, to "
           "demonstrate a slow link")
        ->type_name("MBIT")
        ->default_str("no limit")
        ->check(CLI::Validator(rate_problem, ""));
    auto* cert = app.add_option("--tls-cert", options.tls_cert,
                        "serve https with the certificate chain in FILE (PEM); SIGHUP reads it again")
                     ->type_name("FILE");
    auto* key = app.add_option("--tls-key", options.tls_key, "the private key of --tls-cert, in FILE (PEM)")
                    ->type_name("FILE");
    cert->needs(key);
    key->needs(cert);
    app.add_flag("--quiet", options.quiet, "print nothing but errors");
    // Last, so that --help and --version close the list, as in the man page.
    options::use_help_formatter(
        app, synopsis, help_name_column, std::string("brisklane-server ") + BRISKLANE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return bad_arguments(error.what());
    }
    std::optional<tcp::endpoint> listen;
    if (!options.listen.empty()) {
        listen = parse_listen(options.listen);
        if (!listen) return bad_arguments("--listen wants ADDR:PORT, such as 0.0.0.0:8080 or [::1]:8080");
    }

    // A client that goes away mid-body must not end the server.
    platform::ignore_broken_pipes();
    auto pattern = make_pattern_file();
    if (!pattern) {
        std::fprintf(stderr, "Error: %s\n", pattern.error().c_str());
        return exit_failed;
    }
    const bool https = !options.tls_cert.empty();
    TlsContext tls;
    if (https) {
        auto loaded = load_tls_pair(options.tls_cert, options.tls_key);
        if (!loaded) {
            std::fprintf(stderr, "Error: %s\n", loaded.error().c_str());
            return exit_failed;
        }
        tls = std::move(*loaded);
    }
    ServeSettings settings;
    settings.https = https;
    settings.max_bytes = options.max_bytes;
    settings.max_bytes_per_second = static_cast<std::uint64_t>(options.max_rate_mbit * 1e6 / 8.0);
    settings.pattern = &*pattern;
    settings.max_connections = connection_cap(platform::open_file_limit());
    // An https connection holds three descriptors: the client's and both ends of its socket pair.
    if (https) settings.max_connections = std::max<std::size_t>(settings.max_connections / 3, 1);

    SpeedServer server(settings, platform::usable_processors());
    if (https) {
        server.use_tls(
            tls, [cert_file = options.tls_cert, key_file = options.tls_key, quiet = options.quiet] {
                auto loaded = load_tls_pair(cert_file, key_file);
                if (!loaded) {
                    std::fprintf(stderr, "Error: %s; the certificate in use stays\n", loaded.error().c_str());
                    return TlsContext {};
                }
                if (!quiet) std::printf("Read the certificate and key again; new connections get them.\n");
                std::fflush(stdout);
                return std::move(*loaded);
            });
    }
    std::vector<tcp::endpoint> bound;
    const auto fail_start = [](const std::string& text) {
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return exit_failed;
    };
    if (listen) {
        auto where = server.listen(*listen, false);
        if (!where) return fail_start(where.error());
        if (!*where) return fail_start("this host does not support IPv6");
        bound.push_back(**where);
    } else {
        // IPv4 first, then IPv6 on the same port (the port chosen for IPv4 when 0 was asked);
        // a host without IPv6 serves IPv4 alone.
        auto v4 = server.listen(tcp::endpoint(net::ip::address_v4::any(), default_port), true);
        if (!v4) return fail_start(v4.error());
        bound.push_back(**v4);
        auto v6 = server.listen(tcp::endpoint(net::ip::address_v6::any(), bound.front().port()), true);
        if (!v6) return fail_start(v6.error());
        if (*v6) bound.push_back(**v6);
    }
    if (!options.quiet) {
        const auto bases = base_urls(bound, https ? "https" : "http");
        print_urls(bases);
        if (isatty(STDOUT_FILENO) == 1) draw_page_codes(bases);
    }
    server.run();
    return exit_success;
}

} // namespace

} // namespace brisklane::server

int main(int argc, char** argv)
{
    return brisklane::server::run(argc, argv);
}
