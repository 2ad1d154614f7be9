#pragma once

#include "history/history_store.hpp"
#include "server/routes.hpp"
#include "server/session.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace brisklane::server {

// How a server keeps its history, as its command line sets it.
struct HistorySettings {
    std::string path;
    // Reading needs no token.
    bool is_public = false;
    // Clients' addresses are kept whole, not shortened to their /24 or /48.
    bool keep_addresses = false;
    // The plan of the line, set on the command line; none keeps what the file has.
    history::Plan plan;
};

// Whether `path` is one the history answers (besides its page, which the page's files serve).
[[nodiscard]] bool is_history_path(std::string_view path);

// Whether `path` is the one that takes posted results.
[[nodiscard]] bool is_results_path(std::string_view path);

// The methods each of the history's paths answers, as its "allow" header names them.
[[nodiscard]] std::string_view history_allow(std::string_view path);

// A request for the history, with what its answer depends on copied out of the connection.
struct HistoryAsk {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string path;
    std::string query;
    std::string authorization;
    std::string cookie;
    std::string body;
    boost::asio::ip::address client;
    bool https = false;
    // For the metrics: the server's counters as text, and whether the client may read them
    // without a token (it is among --metrics-from).
    std::string counters;
    bool metrics_without_token = false;
};

// Counts of a client's recent attempts at something limited, by the hour or a shorter window.
struct AttemptLog {
    std::chrono::steady_clock::time_point window_start;
    int count = 0;
};

// A browser signed in with a read token: which one, so that revoking it signs the browser out.
struct SignedIn {
    std::string token_name;
    std::chrono::system_clock::time_point expires;
};

// What the history's answers remember between requests; only the history's thread touches it.
struct HistoryMemory {
    std::map<std::string, SignedIn> sessions; // by the SHA-256 of the cookie's value
    std::map<ConnectionCount::Client, AttemptLog> sign_ins;
    std::map<ConnectionCount::Client, AttemptLog> page_results;
};

// What one answer works with: the store, the settings, the memory, whether a client was served
// a test lately, and the time.
struct HistoryContext {
    history::HistoryStore& store;
    const HistorySettings& settings;
    HistoryMemory& memory;
    std::function<bool(const boost::asio::ip::address&)> served_test;
    std::chrono::system_clock::time_point now;
    std::chrono::steady_clock::time_point steady_now;
};

// The answer to a request for one of the history's paths; on the history's own thread.
[[nodiscard]] Reply answer_history(const HistoryAsk& ask, HistoryContext& context);

// The value of `name` in a query string, percent-decoded; none when it is absent.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view name);

} // namespace brisklane::server
