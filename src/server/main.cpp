// brisklane-server: the other end of a measurement. It serves the two paths the program speaks,
// /__down and /__up, on a machine of the network the user wants to test.

#include "history/pg/pg_store.hpp"
#include "platform/interrupts.hpp"
#include "platform/open_files.hpp"
#include "platform/processors.hpp"
#include "server/history_desk.hpp"
#include "server/listen_addresses.hpp"
#include "server/pattern.hpp"
#include "server/server.hpp"
#include "server/server_options.hpp"
#include "server/start_screen.hpp"
#include "server/tokens.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace brisklane::server {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int exit_success = 0;
constexpr int exit_failed = 1;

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

int fail_start(const std::string& text)
{
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return exit_failed;
}

ServeSettings serve_settings(const ServerOptions& options, const platform::MemoryFile& pattern)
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
std::function<TlsContext()> tls_reloader(const ServerOptions& options)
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

Result<std::vector<tcp::endpoint>> listen(SpeedServer& server, const ServerOptions& options)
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
    ServerOptions options;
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
        auto desk = HistoryDesk::open({ options.history_file,
            options.history_connections.value_or(default_history_connections), options.history_public,
            options.keep_addresses, { options.plan_down_mbps, options.plan_up_mbps } });
        if (auto* failed = std::get_if<history::StoreFailure>(&desk)) return fail_start(failed->text);
        server.keep_history(std::move(std::get<std::unique_ptr<HistoryDesk>>(desk)));
    }
    const auto bound = listen(server, options);
    if (!bound) return fail_start(bound.error());
    if (!options.quiet) announce(*bound, https);
    if (!options.quiet && options.history) {
        const auto where = history::pg::is_database_url(options.history_file)
            ? history::pg::shown_url(options.history_file)
            : options.history_file;
        std::printf("Keeping the history in %s%s; its page is /history.\n", where.c_str(),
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
