#pragma once

#include "server/request_guards.hpp"
#include "server/serve_settings.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisklane::server {

// An answer as a session sends it: `message` with its text body whole, then, when `pattern_bytes`
// is above 0, that many bytes of the pattern from its virtual offset `pattern_first`.
struct Reply {
    boost::beast::http::response<boost::beast::http::string_body> message;
    std::uint64_t pattern_first = 0;
    std::uint64_t pattern_bytes = 0;
    // Whether the connection ends after this answer, whatever the client asked.
    bool closes = false;
};

// What a session does with a request whose head is in: send `reply`, or, for an upload, read the
// body and then answer with `upload_reply`.
struct Route {
    bool upload = false;
    // A request for the history: its small body, if any, is read, and the history answers it.
    bool history = false;
    // Whether the request is part of a test (a download or an upload), which lets the address
    // send the page's result afterwards.
    bool serves_test = false;
    // A request for the metrics, which the session answers by who asks.
    bool metrics = false;
    Reply reply;
};

// Where an operator's monitoring reads the server's counters.
inline constexpr std::string_view metrics_path = "/metrics";

// Where the request goes and what it is answered. `has_body` says that a body follows the head,
// which only the upload reads; `local` is the address the client reached us at, named when what
// the client called us is not safe to repeat.
Route route_request(const boost::beast::http::request_header<>& request, bool has_body,
    const ServeSettings& settings, const boost::asio::ip::tcp::endpoint& local);

// A text answer; a HEAD request's carries the length of the text but not the text.
Reply text_reply(boost::beast::http::status status, std::string text, bool head_only = false);

// The answer to a refused request (`verdict` is a refusal), after which the connection ends.
Reply refusal_reply(const Verdict& verdict, bool head_only = false);

// The metrics as text, for the operator's own monitoring: no page of another origin may read them.
Reply metrics_answer(std::string text, bool head_only);

// The refusal of a reader of the metrics who is neither among --metrics-from nor, where the server
// keeps a history, holds a read token.
Reply metrics_refusal(bool head_only);

// The answer to a connection beyond the cap, before its request is read.
Reply busy_reply();

// The answer to an upload whose whole body is in.
Reply upload_reply(std::uint64_t received_bytes);

// The interim answer that asks a client waiting on "expect: 100-continue" for its body.
boost::beast::http::response<boost::beast::http::empty_body> continue_interim();

// Stamps `message` with the server's own time for it, `spent`, and whether the connection stays.
void finish_head(boost::beast::http::response<boost::beast::http::string_body>& message,
    std::chrono::steady_clock::duration spent, bool keep_alive);

} // namespace brisklane::server
