#include "server/request_guards.hpp"

#include "server/request_target.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace brisklane::server {

namespace {

namespace http = boost::beast::http;

bool is_http_error(const boost::beast::error_code& error)
{
    return error.category() == http::make_error_code(http::error::need_more).category();
}

Verdict refuse(http::status status, std::string text)
{
    return { Verdict::Kind::Refuse, status, std::move(text) };
}

std::string_view field_view(boost::beast::string_view text)
{
    return { text.data(), text.size() };
}

Verdict close_quietly()
{
    Verdict verdict;
    verdict.kind = Verdict::Kind::Close;
    return verdict;
}

} // namespace

bool client_left(const boost::beast::error_code& error)
{
    return error == boost::asio::error::eof || error == http::error::end_of_stream
        || error == http::error::partial_message || (error && !is_http_error(error));
}

Verdict check_head_parse(const boost::beast::error_code& error, bool line_ended, std::uint64_t max_bytes)
{
    // A head over the limit before its request line has ended is a request line too long.
    if (error == http::error::header_limit && !line_ended)
        return refuse(http::status::uri_too_long, "The request line is too long.\n");
    if (error == http::error::header_limit)
        return refuse(http::status::request_header_fields_too_large, "The request head is too large.\n");
    if (error == http::error::body_limit) return too_large_refusal(max_bytes);
    if (client_left(error)) return close_quietly();
    if (error) return refuse(http::status::bad_request, "The request is malformed.\n");
    return {};
}

Verdict check_framing(const http::request_header<>& head, bool chunked)
{
    // HTTP/1.1 asks for exactly one host; a request that breaks that is not trusted further.
    const auto hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11))
        return refuse(http::status::bad_request, "The request needs one host header.\n");
    if (!valid_host(field_view(head[http::field::host])))
        return refuse(http::status::bad_request, "The host header names no valid host.\n");
    const auto target = split_target(field_view(head.target()));
    if (target.absolute && (target.authority.empty() || !valid_host(target.authority)))
        return refuse(http::status::bad_request, "The request target names no valid host.\n");
    // A transfer coding that does not end in chunked leaves the body's length unknown: taken
    // as no body, the body would be read as the next request.
    if (head.count(http::field::transfer_encoding) > 0 && !chunked)
        return refuse(http::status::bad_request, "Only the chunked transfer coding is understood.\n");
    return {};
}

Verdict check_body_read(const boost::beast::error_code& error, std::uint64_t max_bytes)
{
    if (error == http::error::body_limit) return too_large_refusal(max_bytes);
    if (client_left(error)) return close_quietly();
    if (error == http::error::buffer_overflow)
        return refuse(http::status::bad_request, "A chunk line or trailer is too long.\n");
    // A chunk line that is malformed, or a chunk longer than its size: the client is told before
    // the connection ends.
    if (error) return refuse(http::status::bad_request, "The chunked body is malformed.\n");
    return {};
}

// The parser accepts only CRLF and would wait for one until the connection times out; we refuse
// at once instead of taking the bare LF as a line end, since a proxy in front that splits lines
// differently is how a second request gets smuggled inside a body.
bool has_bare_line_feed(std::string_view bytes)
{
    for (auto at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
        if (at == 0 || bytes[at - 1] != '\r') return true;
    return false;
}

Verdict bare_line_feed_refusal()
{
    return refuse(http::status::bad_request, "Lines must end in CRLF.\n");
}

Verdict too_large_refusal(std::uint64_t max_bytes)
{
    return refuse(http::status::payload_too_large,
        "At most " + std::to_string(max_bytes) + " bytes may be asked for or sent.\n");
}

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's unreserved characters and sub-delims: what a registered name may hold as it is.
bool is_name_char(char c)
{
    constexpr std::string_view others = "-._~!$&'()*+,;=";
    return is_hex(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || others.find(c) != std::string_view::npos;
}

bool valid_port(std::string_view port)
{
    return std::all_of(port.begin(), port.end(), is_digit);
}

bool valid_name(std::string_view name)
{
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (is_name_char(name[at])) continue;
        if (name[at] != '%' || at + 2 >= name.size() || !is_hex(name[at + 1]) || !is_hex(name[at + 2]))
            return false;
        at += 2;
    }
    return true;
}

} // namespace

bool valid_host(std::string_view host)
{
    constexpr std::size_t longest = 255;
    if (host.size() > longest) return false;
    if (!host.empty() && host.front() == '[') {
        // An IPv6 address, or a future form with a "v" and a version, in brackets.
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const auto inside = host.substr(1, close - 1);
        const auto after = host.substr(close + 1);
        const bool address = !inside.empty()
            && std::all_of(inside.begin(), inside.end(), [](char c) { return is_name_char(c) || c == ':'; });
        return address && (after.empty() || (after.front() == ':' && valid_port(after.substr(1))));
    }
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return valid_name(host);
    return valid_name(host.substr(0, colon)) && valid_port(host.substr(colon + 1));
}

bool plain_host(std::string_view host)
{
    return !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == ':' || c == '[' || c == ']' || c == '%' || c == '_';
    });
}

bool method_allowed(std::string_view allow, std::string_view method)
{
    // The allow lists are short; a method is allowed when it is one of their words.
    for (std::string_view rest = allow; !rest.empty();) {
        const auto comma = rest.find(", ");
        if (rest.substr(0, comma) == method) return true;
        rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 2);
    }
    return false;
}

} // namespace brisklane::server
