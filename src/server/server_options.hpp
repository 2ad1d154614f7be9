#pragma once

#include "server/address_ranges.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {

inline constexpr std::uint16_t default_port = 8080;
// Far above the largest request of a run (250,000,000 bytes), and still a bound on one request.
inline constexpr std::uint64_t default_max_bytes = 10'000'000'000;
// Far more connections than the people and devices of a household open at once, tests and all,
// and still a small share of what the server can serve.
inline constexpr std::uint64_t default_max_per_client = 256;
// Far more than the history's requests need at once, and few enough for a shared database's own
// limit on connections (100 by default) to serve several servers.
inline constexpr std::size_t default_history_connections = 4;

// What the command line asks of the server.
struct ServerOptions {
    std::string listen;
    // `listen` read, when it was given.
    std::optional<boost::asio::ip::tcp::endpoint> listen_at;
    std::uint64_t max_bytes = default_max_bytes;
    double max_rate_mbit = 0.0;
    std::uint64_t max_per_client = default_max_per_client;
    std::string tls_cert;
    std::string tls_key;
    bool quiet = false;
    // --history given, with or without its file.
    bool history = false;
    std::string history_file;
    std::optional<std::size_t> history_connections;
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

// Reads the command line into `options`, each option group checked as it is read; the exit status
// when the program ends there, with --help, --version or arguments it does not understand.
[[nodiscard]] std::optional<int> read_arguments(int argc, char** argv, ServerOptions& options);

// Where a server keeps its history when --history names no file: the state folder systemd gives
// the unit, the system's for root, else the user's.
[[nodiscard]] std::string default_server_history();

} // namespace brisklane::server
