#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisklane::server {

// Browsers send heads of a few kilobytes with their cookies; four times that is plenty.
inline constexpr std::uint32_t max_head_bytes = 16 * 1024;

// The methods each path answers, as its "allow" header names them.
inline constexpr std::string_view index_allow = "GET, HEAD";
inline constexpr std::string_view download_allow = "GET, HEAD, OPTIONS";
inline constexpr std::string_view upload_allow = "POST, OPTIONS";

// What a check of a request decided: serve it, end the connection without a word, or refuse it
// with `status` and `text`, after which the connection ends.
struct Verdict {
    enum class Kind { Serve, Close, Refuse };
    Kind kind = Kind::Serve;
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string text;
};

// Whether a read that failed with `error` means the client went away, between messages or
// inside one: such a client is owed no answer.
bool client_left(const boost::beast::error_code& error);

// What the parse of a head that ended with `error` (none when the head is whole) makes of it;
// `line_ended` says whether its request line had ended (the parser reads no line of a head
// before the whole head is in, so what it holds cannot tell).
Verdict check_head_parse(const boost::beast::error_code& error, bool line_ended, std::uint64_t max_bytes);

// Whether a whole head frames its request so that it can be trusted: exactly the host headers
// its version asks for, and a body whose end can be found.
Verdict check_framing(const boost::beast::http::request_header<>& head, bool chunked);

// What a body read that failed with `error` makes of its request.
Verdict check_body_read(const boost::beast::error_code& error, std::uint64_t max_bytes);

// Whether the bytes the parser waits on hold a line ended by LF alone, and the refusal of one.
bool has_bare_line_feed(std::string_view bytes);
Verdict bare_line_feed_refusal();

// The refusal of a request that asks for or sends more than `max_bytes`.
Verdict too_large_refusal(std::uint64_t max_bytes);

// Whether `host` is a host as a Host header or a target's authority may name it: a name, an IPv4
// address or an address in brackets, with an optional port, at most 255 characters, and nothing
// else (no user, no quotes, no spaces, no bytes beyond ASCII). An empty one is valid: it is what a
// client sends for a target without an authority.
bool valid_host(std::string_view host);

// Whether a host name, an address or an address in brackets, with an optional port, is safe to
// repeat in a page or a document.
bool plain_host(std::string_view host);

// Whether `method` is one of the words of the allow list `allow`.
bool method_allowed(std::string_view allow, std::string_view method);

} // namespace brisklane::server
