#include "server/routes.hpp"

#include "server/discovery.hpp"
#include "server/embedded_page.hpp"
#include "server/history_routes.hpp"
#include "server/listen_addresses.hpp"
#include "server/request_target.hpp"
#include "server/server_metrics.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace brisklane::server {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::string_view to_view(boost::beast::string_view text)
{
    return { text.data(), text.size() };
}

// What every answer carries: no cache may keep it, and a page of any origin may read it, its
// timing included.
Reply start_reply(http::status status)
{
    Reply reply;
    auto& message = reply.message;
    message.version(11);
    message.result(status);
    message.set(http::field::cache_control, "no-store");
    message.set(http::field::access_control_allow_origin, "*");
    message.set("timing-allow-origin", "*");
    message.set(http::field::access_control_expose_headers, "content-length, content-range, server-timing");
    return reply;
}

// The head of a pattern body; the body itself goes out from the pattern file afterwards.
Reply pattern_reply(http::status status, std::uint64_t first, std::uint64_t length, bool head_only)
{
    auto reply = start_reply(status);
    reply.message.set(http::field::content_type, "application/octet-stream");
    reply.message.set(http::field::content_length, std::to_string(length));
    reply.pattern_first = first;
    reply.pattern_bytes = head_only ? 0 : length;
    return reply;
}

// What one request's answers are built from.
struct Asked {
    const http::request_header<>& request;
    const ServeSettings& settings;
    const tcp::endpoint& local;
    Target target;
    bool head_only = false;
};

// The answer to a method that the path's allow list does not name, or to OPTIONS; none when the
// path answers the method itself.
std::optional<Reply> answer_method(const Asked& asked, std::string_view allow)
{
    if (asked.request.method() == http::verb::options) {
        auto reply = start_reply(http::status::no_content);
        reply.message.set(http::field::access_control_allow_methods, allow);
        const auto headers = to_view(asked.request[http::field::access_control_request_headers]);
        reply.message.set(
            http::field::access_control_allow_headers, headers.empty() ? "content-type, range" : headers);
        reply.message.set(http::field::access_control_max_age, "86400");
        return reply;
    }
    if (method_allowed(allow, to_view(asked.request.method_string()))) return std::nullopt;
    auto reply = text_reply(
        http::status::method_not_allowed, "This path does not answer that method.\n", asked.head_only);
    reply.message.set(http::field::allow, allow);
    return reply;
}

// The host a client reached us by, as it named it; our own address when what it sent is not safe
// to repeat in a page or a document.
std::string own_host(const Asked& asked)
{
    const auto& authority = asked.target.authority;
    std::string host(authority.empty() ? to_view(asked.request[http::field::host]) : authority);
    if (plain_host(host)) return host;
    return url_host(asked.local.address()) + ":" + std::to_string(asked.local.port());
}

// A part of the page: it may load only itself and talk only to this server, and a browser takes
// each part as the type it is sent as.
Reply page_reply(const Asked& asked, std::string body, std::string_view content_type)
{
    auto reply = text_reply(http::status::ok, std::move(body), asked.head_only);
    reply.message.set(http::field::content_type, content_type);
    reply.message.set("content-security-policy",
        "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    reply.message.set("x-content-type-options", "nosniff");
    return reply;
}

std::string page_text(std::span<const unsigned char> bytes)
{
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}

// The type a browser takes a file of the pages as, by its extension; none for a file that is not
// served under its own name (an HTML page has a path of its own).
std::optional<std::string_view> part_type(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> types { {
        { ".js", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".svg", "image/svg+xml" },
    } };
    for (const auto& [extension, type] : types)
        if (name.ends_with(extension)) return type;
    return std::nullopt;
}

void write_marker(std::string& text, std::string_view marker, std::string_view value)
{
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

// A page of web/, with the origin a client reached us by written in for the program's users, and
// whether this server keeps a history, so that the test page sends its runs only to one that does
// (a refused request would stand in the browser's console after every run).
Reply html_reply(const Asked& asked, std::string_view name)
{
    const auto origin = std::string(asked.settings.https ? "https://" : "http://") + own_host(asked);
    auto html = page_text(*page_file(name));
    write_marker(html, "@ORIGIN@", origin);
    write_marker(html, "@HISTORY@", asked.settings.history ? "on" : "off");
    return page_reply(asked, std::move(html), "text/html; charset=utf-8");
}

Reply index_reply(const Asked& asked)
{
    return html_reply(asked, "index.html");
}

// A stylesheet, script or picture of the pages at /<its file name>; none for any other path.
std::optional<Reply> page_part_reply(const Asked& asked)
{
    std::string_view name = asked.target.path;
    if (!name.starts_with('/')) return std::nullopt;
    name.remove_prefix(1);
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    const auto type = part_type(name);
    const auto bytes = page_file(name);
    if (!type || !bytes) return std::nullopt;
    if (auto refused = answer_method(asked, index_allow)) return std::move(*refused);
    return page_reply(asked, page_text(*bytes), *type);
}

Reply discovery_reply(const Asked& asked)
{
    auto reply = text_reply(http::status::ok,
        discovery_document(
            asked.settings.https ? "https" : "http", own_host(asked), asked.settings.max_bytes),
        asked.head_only);
    reply.message.set(http::field::content_type, "application/json");
    return reply;
}

// Without bytes=, the path is a large file, for clients that ask for sizes with ranges.
Reply file_reply(const Asked& asked)
{
    const auto file_bytes = asked.settings.max_bytes;
    const auto range = requested_range(to_view(asked.request[http::field::range]), file_bytes);
    Reply reply;
    switch (range.kind) {
    case RangeRequest::Kind::Whole:
        reply = pattern_reply(http::status::ok, 0, file_bytes, asked.head_only);
        break;
    case RangeRequest::Kind::Part:
        reply = pattern_reply(http::status::partial_content, range.first, range.length, asked.head_only);
        reply.message.set(http::field::content_range,
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1)
                + "/" + std::to_string(file_bytes));
        break;
    case RangeRequest::Kind::Unsatisfiable:
        reply = text_reply(http::status::range_not_satisfiable, "", asked.head_only);
        reply.message.set(http::field::content_range, "bytes */" + std::to_string(file_bytes));
        break;
    }
    reply.message.set(http::field::accept_ranges, "bytes");
    return reply;
}

Reply download_reply(const Asked& asked)
{
    const auto size = requested_size(asked.target.query, asked.settings.max_bytes);
    switch (size.kind) {
    case SizeRequest::Kind::NotANumber:
        return text_reply(
            http::status::bad_request, "bytes= must be a whole number of bytes.\n", asked.head_only);
    case SizeRequest::Kind::TooLarge:
        return refusal_reply(too_large_refusal(asked.settings.max_bytes), asked.head_only);
    case SizeRequest::Kind::Valid:
        return pattern_reply(http::status::ok, 0, size.bytes, asked.head_only);
    case SizeRequest::Kind::Absent:
        break;
    }
    return file_reply(asked);
}

// The paths served besides the upload, each with the methods it answers and its answer.
struct Path {
    std::string_view path;
    std::string_view allow;
    Reply (*answer)(const Asked&);
};

const std::array<Path, 4> paths { {
    { "/__down", download_allow, download_reply },
    { "/", index_allow, index_reply },
    { "/icon.svg", index_allow,
        [](const Asked& asked) { return page_reply(asked, page_text(page_icon()), "image/svg+xml"); } },
    { discovery_path, index_allow, discovery_reply },
} };

Reply answer_path(const Asked& asked)
{
    for (const auto& path : paths) {
        if (asked.target.path != path.path) continue;
        if (auto refused = answer_method(asked, path.allow)) return std::move(*refused);
        return path.answer(asked);
    }
    if (auto part = page_part_reply(asked)) return std::move(*part);
    // The history's page is a shell that reads its data from the history's paths; it is there
    // only when the server keeps a history.
    if (asked.target.path == "/history" && asked.settings.history && page_file("history.html")) {
        if (auto refused = answer_method(asked, index_allow)) return std::move(*refused);
        return html_reply(asked, "history.html");
    }
    return text_reply(http::status::not_found,
        "Not found: the paths served are /__down, /__up, /.well-known/nq and the page at /.\n",
        asked.head_only);
}

// The history's paths are answered by the history, which a server may not keep; the method is
// checked here, so that only a request it can answer waits for it.
Reply history_route(const Asked& asked, bool& to_history)
{
    to_history = false;
    if (!asked.settings.history)
        return text_reply(http::status::not_found,
            "This server keeps no history; its owner turns it on with --history.\n", asked.head_only);
    const auto allow = history_allow(asked.target.path);
    if (!method_allowed(allow, to_view(asked.request.method_string()))) {
        auto reply = text_reply(
            http::status::method_not_allowed, "This path does not answer that method.\n", asked.head_only);
        reply.message.set(http::field::allow, allow);
        return reply;
    }
    to_history = true;
    return {};
}

std::string server_timing(std::chrono::steady_clock::duration spent)
{
    std::array<char, 64> text {};
    const double spent_ms = std::chrono::duration<double, std::milli>(spent).count();
    std::snprintf(text.data(), text.size(), "cfRequestDuration;dur=%.3f", spent_ms);
    return text.data();
}

} // namespace

Route route_request(const http::request_header<>& request, bool has_body, const ServeSettings& settings,
    const tcp::endpoint& local)
{
    const Asked asked { request, settings, local, split_target(to_view(request.target())),
        request.method() == http::verb::head };
    Route route;
    route.serves_test = asked.target.path == "/__down" || asked.target.path == "/__up";
    if (asked.target.path == metrics_path) {
        auto refused = answer_method(asked, index_allow);
        route.metrics = !refused;
        if (route.metrics) return route;
        route.reply = std::move(*refused);
    } else if (is_history_path(asked.target.path)) {
        route.reply = history_route(asked, route.history);
        if (route.history) return route;
    } else if (asked.target.path == "/__up") {
        auto refused = answer_method(asked, upload_allow);
        route.upload = !refused;
        if (route.upload) return route;
        route.reply = std::move(*refused);
    } else {
        route.reply = answer_path(asked);
    }
    // A body we do not read cannot be told from the next request; the connection ends instead.
    if (has_body) route.reply.closes = true;
    return route;
}

Reply text_reply(http::status status, std::string text, bool head_only)
{
    auto reply = start_reply(status);
    reply.message.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.message.body() = std::move(text);
    reply.message.prepare_payload();
    if (head_only) reply.message.body().clear();
    return reply;
}

Reply refusal_reply(const Verdict& verdict, bool head_only)
{
    auto reply = text_reply(verdict.status, verdict.text, head_only);
    reply.closes = true;
    return reply;
}

namespace {

// Not for pages: unlike the speed test's answers, no other origin may read them.
Reply operator_reply(http::status status, std::string text, std::string_view type, bool head_only)
{
    auto reply = text_reply(status, std::move(text), head_only);
    reply.message.set(http::field::content_type, type);
    reply.message.erase(http::field::access_control_allow_origin);
    reply.message.erase("timing-allow-origin");
    reply.message.erase(http::field::access_control_expose_headers);
    reply.message.set("x-content-type-options", "nosniff");
    return reply;
}

} // namespace

Reply metrics_answer(std::string text, bool head_only)
{
    return operator_reply(http::status::ok, std::move(text), metrics_content_type, head_only);
}

Reply metrics_refusal(bool head_only)
{
    return operator_reply(http::status::forbidden,
        "The metrics are read from an address of --metrics-from, or with a read token where the server keeps "
        "a history.\n",
        "text/plain; charset=utf-8", head_only);
}

// Answered before its request is read: the answer costs nothing, and the client learns to come
// back instead of waiting for a turn that may never come.
Reply busy_reply()
{
    auto reply
        = text_reply(http::status::service_unavailable, "The server is busy; try again in a moment.\n");
    reply.message.set(http::field::retry_after, "1");
    reply.closes = true;
    return reply;
}

Reply upload_reply(std::uint64_t received_bytes)
{
    return text_reply(http::status::ok, std::to_string(received_bytes));
}

http::response<http::empty_body> continue_interim()
{
    http::response<http::empty_body> interim;
    interim.version(11);
    interim.result(http::status::continue_);
    return interim;
}

void finish_head(
    http::response<http::string_body>& message, std::chrono::steady_clock::duration spent, bool keep_alive)
{
    message.keep_alive(keep_alive);
    message.set("server-timing", server_timing(spent));
}

} // namespace brisklane::server
