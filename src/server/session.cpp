#include "server/session.hpp"

#include "platform/round_trip.hpp"
#include "platform/send_tuning.hpp"
#include "server/discovery.hpp"
#include "server/embedded_page.hpp"
#include "server/pattern.hpp"
#include "server/request_target.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional.hpp>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brisklane::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Browsers send heads of a few kilobytes with their cookies; four times that is plenty.
constexpr std::uint32_t max_head_bytes = 16 * 1024;
// Beast reads at most 64 KiB at a time; room for that keeps every read of an upload full.
constexpr std::size_t upload_read_bytes = 64 * 1024;
// What the read buffer may hold unparsed: a whole head and one full read behind it. A chunk line
// or a trailer that does not end within this is no honest client's, and buffering it whole would
// let one connection take any amount of memory.
constexpr std::size_t max_buffered_bytes = max_head_bytes + upload_read_bytes;
// After this much in one go, a fast connection lets the others on its thread have a turn.
constexpr std::uint64_t turn_bytes = 4 * 1024 * 1024;
// What a connection may leave queued unsent in the kernel. A long queue is sent on from inside the
// handling of the client's acknowledgements, which on one machine runs on the client's time and
// slows it; a short one is topped up by our own sends. Bytes on their way are not counted, so a
// long fast path still fills.
constexpr std::size_t unsent_bytes = 128 * 1024;
// A paced connection wakes to move its bytes at most this often, and moves at least one full
// Ethernet segment each time: a wake costs the same for a few bytes as for a segment, and
// hundreds of slow connections each waking every step would keep a processor busy for next to
// nothing. At a pace too slow to fill a segment in the longest step, it moves what that step
// allows, so that a client that reports four times a second still sees its body move.
constexpr auto min_pace_step = 10ms;
constexpr auto max_pace_step = 250ms;
constexpr double pace_segment_bytes = 1448;
// The bounds of a paced connection's receive buffer. Below 64 KiB the window opens too seldom over
// loopback, whose segments are that large, and an upload stalls; the top is far above what any
// system grants.
constexpr std::size_t min_receive_bytes = 64 * 1024;
constexpr std::size_t max_receive_bytes = 256 * 1024 * 1024;
// A connection we end reads what the client still sends for this long, so that the client gets
// our answer rather than a reset that may destroy it.
constexpr auto linger_time = 2s;

constexpr std::string_view index_allow = "GET, HEAD";
constexpr std::string_view download_allow = "GET, HEAD, OPTIONS";
constexpr std::string_view upload_allow = "POST, OPTIONS";

// Counts a request body and keeps none of it: an upload of any size costs no memory.
struct DiscardBody {
    // A struct, so that the count starts at zero: Beast default-initialises the body it holds.
    struct value_type {
        std::uint64_t received_bytes = 0;
    };

    // The name and the members are the ones Beast's body reader concept asks for.
    class reader {
    public:
        template<bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& received)
            : m_received(received.received_bytes)
        {
        }

        void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

        template<class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& error)
        {
            const auto size = beast::buffer_bytes(buffers);
            m_received += size;
            error = {};
            return size;
        }

        void finish(beast::error_code& error) { error = {}; }

    private:
        std::uint64_t& m_received;
    };
};

std::string_view to_view(beast::string_view text)
{
    return { text.data(), text.size() };
}

std::string server_timing(Clock::duration spent)
{
    std::array<char, 64> text {};
    const double spent_ms = std::chrono::duration<double, std::milli>(spent).count();
    std::snprintf(text.data(), text.size(), "cfRequestDuration;dur=%.3f", spent_ms);
    return text.data();
}

bool is_http_error(const beast::error_code& error)
{
    return error.category() == http::make_error_code(http::error::need_more).category();
}

// A client that goes away, between messages or inside one, is owed no answer.
bool client_left(const beast::error_code& error)
{
    return error == net::error::eof || error == http::error::end_of_stream
        || error == http::error::partial_message || (error && !is_http_error(error));
}

std::string_view unparsed(const beast::flat_buffer& buffer)
{
    return { static_cast<const char*>(buffer.data().data()), buffer.size() };
}

// Whether the bytes the parser waits on hold a line ended by LF alone. The parser accepts only
// CRLF and would wait for one until the connection times out; we refuse at once instead of
// taking the bare LF as a line end, since a proxy in front that splits lines differently is
// how a second request gets smuggled inside a body.
bool has_bare_line_feed(std::string_view bytes)
{
    for (auto at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
        if (at == 0 || bytes[at - 1] != '\r') return true;
    return false;
}

// A host name, an address or an address in brackets, with an optional port: safe to show.
bool plain_host(std::string_view host)
{
    return !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == ':' || c == '[' || c == ']' || c == '%' || c == '_';
    });
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot)
        : m_socket(std::move(socket))
        , m_watchdog(m_socket.get_executor())
        , m_pacer(m_socket.get_executor())
        , m_settings(settings)
        , m_slot(std::move(slot))
    {
    }

    void start()
    {
        beast::error_code ignored;
        // Heads and bodies go out in separate writes; the last small segment must not wait for
        // the client's delayed acknowledgement.
        m_socket.set_option(tcp::no_delay(true), ignored);
        m_socket.non_blocking(true, ignored);
        platform::limit_unsent_bytes(m_socket.native_handle(), unsent_bytes);
        if (paced()) limit_receive_window();
        m_deadline = Clock::now() + m_settings.head_timeout;
        watch();
        if (m_slot) return read_head();
        // Answered before its request is read: the answer costs nothing, and the client learns
        // to come back instead of waiting for a turn that may never come.
        m_stage = Stage::Reply;
        m_started = Clock::now();
        m_keep_alive = false;
        start_text(http::status::service_unavailable, "The server is busy; try again in a moment.\n");
        m_reply.set(http::field::retry_after, "1");
        write_reply();
    }

private:
    using Request = http::request<DiscardBody>;

    // What the connection waits for, so that a deadline knows whom it may still answer.
    enum class Stage { Head, Body, Reply };

    // One timer per connection enforces every time limit: each step moves m_deadline, and the
    // timer, when it fires, either closes the connection or waits for the deadline as it is now.
    void watch()
    {
        m_watchdog.expires_at(m_deadline);
        m_watchdog.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || !self->m_socket.is_open()) return;
            if (Clock::now() >= self->m_deadline) return self->on_deadline();
            self->watch();
        });
    }

    // A client late with its request is told so (408) before the connection ends, unless it has
    // sent nothing of it: an idle connection between requests just closes, as clients expect.
    void on_deadline()
    {
        const bool request_begun = m_stage == Stage::Body
            || (m_stage == Stage::Head && (m_parser->got_some() || m_buffer.size() > 0));
        if (!request_begun) return close();
        // What waited for the socket or the pace is cancelled; its handler sees the new stage.
        beast::error_code ignored;
        m_socket.cancel(ignored);
        m_pacer.cancel();
        m_stage = Stage::Reply;
        m_started = Clock::now();
        m_head_only = false;
        refuse(http::status::request_timeout, "The request did not arrive in time.\n");
        watch();
    }

    void close()
    {
        beast::error_code ignored;
        m_socket.close(ignored);
        m_watchdog.cancel();
        m_pacer.cancel();
    }

    // The client counts an upload byte as sent once our kernel acknowledges it, which the kernel
    // does for as much as the receive window holds, read or not, and it widens that window for a
    // reader as it sees fit, at times far ahead of our reads. A fixed buffer of one wake-up's bytes,
    // plus what the path holds, keeps the client's count close to the pace and the path full. The
    // system may cap what it grants (on Linux net.core.rmem_max, about 200 KiB by default), which
    // holds a long path at a high pace below it.
    void limit_receive_window()
    {
        const double rate = static_cast<double>(m_settings.max_bytes_per_second);
        const auto round_trip = platform::round_trip_time(m_socket.native_handle()).value_or(0us);
        const double wanted = static_cast<double>(pace_chunk_bytes())
            + rate * std::chrono::duration<double>(round_trip).count();
        const auto bytes = std::clamp(static_cast<std::size_t>(wanted), min_receive_bytes, max_receive_bytes);
        beast::error_code ignored;
        m_socket.set_option(net::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
    }

    const Request& request() const { return m_parser->get(); }

    void read_head()
    {
        m_stage = Stage::Head;
        m_parser.emplace();
        m_parser->header_limit(max_head_bytes);
        m_parser->body_limit(m_settings.max_bytes);
        m_deadline = Clock::now() + m_settings.head_timeout;
        continue_head();
    }

    // Every step below works the socket directly while it can and waits for readiness only when it
    // has to: one wake-up where a chain of queued completions would cost several per request.
    void continue_head()
    {
        if (m_stage != Stage::Head) return;
        for (;;) {
            beast::error_code error;
            if (m_parser->got_some() || skip_empty_lines()) {
                m_buffer.consume(m_parser->put(m_buffer.data(), error));
                if (m_parser->is_header_done() || error != http::error::need_more) return on_head(error);
            }
            const auto room = std::min(upload_read_bytes, m_buffer.max_size() - m_buffer.size());
            if (room == 0) return on_head(http::error::header_limit);
            m_buffer.commit(m_socket.read_some(m_buffer.prepare(room), error));
            if (error == net::error::would_block) {
                if (has_bare_line_feed(unparsed(m_buffer))) return refuse_bare_line_feed();
                return when_ready(tcp::socket::wait_read, &Session::continue_head);
            }
            if (error) return close();
        }
    }

    // Empty lines before a request line are ignored, as RFC 9112 asks of a robust server; true
    // when what is left may start the request line (not a CR whose LF is still on its way).
    bool skip_empty_lines()
    {
        const auto bytes = unparsed(m_buffer);
        std::size_t empty = 0;
        while (bytes.substr(empty, 2) == "\r\n")
            empty += 2;
        m_buffer.consume(empty);
        const auto rest = bytes.substr(empty);
        return !rest.empty() && rest != "\r";
    }

    void when_ready(tcp::socket::wait_type wait, void (Session::*next)())
    {
        m_socket.async_wait(wait, [self = shared_from_this(), next](beast::error_code error) {
            // Cancelled by a deadline that answers the client itself.
            if (error == net::error::operation_aborted && self->m_socket.is_open()) return;
            if (error) return self->close();
            ((*self).*next)();
        });
    }

    void on_head(const beast::error_code& error)
    {
        m_stage = Stage::Reply;
        m_started = Clock::now();
        m_head_only = false;
        // A head over the limit before its request line has ended is a request line too long.
        if (error == http::error::header_limit && request().target().empty())
            return refuse(http::status::uri_too_long, "The request line is too long.\n");
        if (error == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large, "The request head is too large.\n");
        if (error == http::error::body_limit) return refuse_too_large();
        if (client_left(error)) return close();
        if (error) return refuse(http::status::bad_request, "The request is malformed.\n");

        m_keep_alive = m_parser->keep_alive();
        m_head_only = request().method() == http::verb::head;
        // HTTP/1.1 asks for exactly one host; a request that breaks that is not trusted further.
        const auto hosts = request().count(http::field::host);
        if (hosts > 1 || (hosts == 0 && request().version() >= 11))
            return refuse(http::status::bad_request, "The request needs one host header.\n");
        // A transfer coding that does not end in chunked leaves the body's length unknown: taken
        // as no body, the body would be read as the next request.
        if (request().count(http::field::transfer_encoding) > 0 && !m_parser->chunked())
            return refuse(http::status::bad_request, "Only the chunked transfer coding is understood.\n");
        const auto target = split_target(to_view(request().target()));
        if (target.path == "/__down") return on_download(target.query);
        if (target.path == "/__up") return on_upload();
        if (target.path == "/") return on_index(target.authority);
        if (target.path == "/app.css") return on_page_part(page_css(), "text/css; charset=utf-8");
        if (target.path == "/app.js") return on_page_part(page_js(), "text/javascript; charset=utf-8");
        if (target.path == "/icon.svg") return on_page_part(page_icon(), "image/svg+xml");
        if (target.path == discovery_path) return on_discovery(target.authority);
        drop_unread_body();
        start_text(http::status::not_found,
            "Not found: the paths served are /__down, /__up, /.well-known/nq and the page: "
            "/, /app.css, /app.js and /icon.svg.\n");
        write_reply();
    }

    // A body we do not read cannot be told from the next request; the connection ends instead.
    void drop_unread_body()
    {
        if (m_parser->chunked() || m_parser->content_length().value_or(0) > 0) m_keep_alive = false;
    }

    bool allowed(std::string_view allow)
    {
        const auto method = request().method();
        if (method == http::verb::options) {
            drop_unread_body();
            preflight(allow);
            return false;
        }
        const auto name = to_view(request().method_string());
        // The allow lists are short; a method is allowed when it is one of their words.
        for (std::string_view rest = allow; !rest.empty();) {
            const auto comma = rest.find(", ");
            if (rest.substr(0, comma) == name) return true;
            rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 2);
        }
        drop_unread_body();
        start_text(http::status::method_not_allowed, "This path does not answer that method.\n");
        m_reply.set(http::field::allow, allow);
        write_reply();
        return false;
    }

    // The speed-test page, with the URLs of the two paths written in for the program's users.
    void on_index(std::string_view authority)
    {
        if (!allowed(index_allow)) return;
        drop_unread_body();
        const auto origin = std::string(m_settings.https ? "https://" : "http://") + own_host(authority);
        std::string html(reinterpret_cast<const char*>(page_html().data()), page_html().size());
        constexpr std::string_view marker = "@ORIGIN@";
        for (auto at = html.find(marker); at != std::string::npos; at = html.find(marker, at + origin.size()))
            html.replace(at, marker.size(), origin);
        start_page(std::move(html), "text/html; charset=utf-8");
        write_reply();
    }

    void on_page_part(std::span<const unsigned char> bytes, std::string_view content_type)
    {
        if (!allowed(index_allow)) return;
        drop_unread_body();
        start_page(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), content_type);
        write_reply();
    }

    // A part of the page: it may load only itself and talk only to this server, and a browser
    // takes each part as the type it is sent as.
    void start_page(std::string body, std::string_view content_type)
    {
        start_text(http::status::ok, std::move(body));
        m_reply.set(http::field::content_type, content_type);
        m_reply.set("content-security-policy",
            "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        m_reply.set("x-content-type-options", "nosniff");
    }

    // The host a client reached us by, as it named it; our own address when what it sent is not
    // safe to repeat in a page or a document.
    std::string own_host(std::string_view authority)
    {
        std::string host(authority.empty() ? to_view(request()[http::field::host]) : authority);
        if (plain_host(host)) return host;
        beast::error_code ignored;
        const auto local = m_socket.local_endpoint(ignored);
        host
            = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
        return host + ":" + std::to_string(local.port());
    }

    void on_discovery(std::string_view authority)
    {
        if (!allowed(index_allow)) return;
        drop_unread_body();
        start_text(http::status::ok,
            discovery_document(
                m_settings.https ? "https" : "http", own_host(authority), m_settings.max_bytes));
        m_reply.set(http::field::content_type, "application/json");
        write_reply();
    }

    void on_download(std::string_view query)
    {
        if (!allowed(download_allow)) return;
        drop_unread_body();
        const auto size = requested_size(query, m_settings.max_bytes);
        switch (size.kind) {
        case SizeRequest::Kind::NotANumber:
            start_text(http::status::bad_request, "bytes= must be a whole number of bytes.\n");
            return write_reply();
        case SizeRequest::Kind::TooLarge:
            return refuse_too_large();
        case SizeRequest::Kind::Valid:
            start_pattern(http::status::ok, 0, size.bytes);
            return write_reply();
        case SizeRequest::Kind::Absent:
            break;
        }
        // Without bytes=, the path is a large file, for clients that ask for sizes with ranges.
        const auto file_bytes = m_settings.max_bytes;
        const auto range = requested_range(to_view(request()[http::field::range]), file_bytes);
        switch (range.kind) {
        case RangeRequest::Kind::Whole:
            start_pattern(http::status::ok, 0, file_bytes);
            break;
        case RangeRequest::Kind::Part:
            start_pattern(http::status::partial_content, range.first, range.length);
            m_reply.set(http::field::content_range,
                "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1)
                    + "/" + std::to_string(file_bytes));
            break;
        case RangeRequest::Kind::Unsatisfiable:
            start_text(http::status::range_not_satisfiable, "");
            m_reply.set(http::field::content_range, "bytes */" + std::to_string(file_bytes));
            break;
        }
        m_reply.set(http::field::accept_ranges, "bytes");
        write_reply();
    }

    void on_upload()
    {
        if (!allowed(upload_allow)) return;
        m_buffer.reserve(upload_read_bytes);
        m_paced_since = Clock::now();
        // The body's own time starts with the end of the head, not with the head's deadline.
        m_stage = Stage::Body;
        start_transfer();
        if (!m_parser->is_done() && beast::iequals(request()[http::field::expect], "100-continue")) {
            m_interim = {};
            m_interim.version(11);
            m_interim.result(http::status::continue_);
            http::async_write(
                m_socket, m_interim, [self = shared_from_this()](beast::error_code error, std::size_t) {
                    if (error) return self->close();
                    // The client sends its body only now; its pace starts with it.
                    self->m_paced_since = Clock::now();
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    // Reads straight from the socket while it has data, and waits for readiness only when it runs
    // dry: one wake-up per burst instead of one queued completion per read.
    void read_body()
    {
        if (m_stage != Stage::Body) return;
        std::uint64_t read_this_turn = 0;
        while (!m_parser->is_done()) {
            const auto received = request().body().received_bytes;
            std::optional<std::uint64_t> read_limit;
            if (paced()) {
                const auto limit = paced_read_limit();
                if (!limit) return;
                read_limit = *limit;
            }
            if (read_this_turn >= turn_bytes) return take_turn(&Session::read_body);
            beast::error_code error;
            const auto ceiling = m_buffer.max_size();
            if (read_limit && *read_limit < ceiling - m_buffer.size())
                m_buffer.max_size(m_buffer.size() + static_cast<std::size_t>(*read_limit));
            http::read_some(m_socket, m_buffer, *m_parser, error);
            m_buffer.max_size(ceiling);
            if (error == net::error::would_block) {
                if (m_parser->chunked() && has_bare_line_feed(unparsed(m_buffer)))
                    return refuse_bare_line_feed();
                return when_ready(tcp::socket::wait_read, &Session::read_body);
            }
            if (error == http::error::body_limit) return refuse_too_large();
            if (client_left(error)) return close();
            if (error == http::error::buffer_overflow)
                return refuse(http::status::bad_request, "A chunk line or trailer is too long.\n");
            // A chunk line that is malformed, or a chunk longer than its size: the client is told
            // before the connection ends.
            if (error) return refuse(http::status::bad_request, "The chunked body is malformed.\n");
            read_this_turn += request().body().received_bytes - received;
            m_deadline = transfer_deadline(request().body().received_bytes);
        }
        // A body that came in whole before its time is answered when it is due, as the client
        // measures its upload to our answer.
        if (paced() && pace_due() < request().body().received_bytes)
            return pace_wait(request().body().received_bytes, &Session::read_body);
        answer_upload();
    }

    // How many bytes the paced upload may read now, or nothing after arranging to go on later.
    // Each byte read makes room that the client fills at once, and the client counts as sent what
    // our kernel has acknowledged: the bytes waiting in our buffer and in the socket count as
    // already moved, so that the client's own count is what keeps to the pace.
    std::optional<std::uint64_t> paced_read_limit()
    {
        beast::error_code ignored;
        const std::uint64_t waiting = m_buffer.size() + m_socket.available(ignored);
        const auto unread = m_parser->content_length_remaining();
        // Once the whole body is here, reading it lets no more in.
        if (unread && *unread <= waiting) return std::numeric_limits<std::uint64_t>::max();
        const auto arrived = request().body().received_bytes + waiting;
        const auto wanted = std::min(pace_chunk_bytes(), unread ? *unread - waiting : pace_chunk_bytes());
        const auto due = pace_due();
        if (due < arrived + wanted) {
            pace_wait(arrived + wanted, &Session::read_body);
            return std::nullopt;
        }
        return due - arrived;
    }

    // A body either way must keep moving: no stall of `stall_timeout`, and once that long has
    // passed, on average at least the minimum rate. A connection we pace ourselves is held only to
    // half its pace, so that our own pacing never ends it.
    void start_transfer()
    {
        m_transfer_started = Clock::now();
        m_deadline = transfer_deadline(0);
    }

    Clock::time_point transfer_deadline(std::uint64_t moved_bytes) const
    {
        const auto stalled = Clock::now() + m_settings.stall_timeout;
        auto floor_rate = m_settings.min_body_bytes_per_second;
        if (m_settings.max_bytes_per_second > 0)
            floor_rate = std::min(floor_rate, m_settings.max_bytes_per_second / 2);
        if (floor_rate == 0) return stalled;
        const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(moved_bytes) / static_cast<double>(floor_rate)));
        return std::min(stalled, m_transfer_started + m_settings.stall_timeout + earned);
    }

    void refuse_bare_line_feed()
    {
        m_stage = Stage::Reply;
        m_started = Clock::now();
        m_head_only = false;
        refuse(http::status::bad_request, "Lines must end in CRLF.\n");
    }

    // Lets the other connections on this thread have a turn before `next` goes on.
    void take_turn(void (Session::*next)())
    {
        net::post(m_socket.get_executor(), [self = shared_from_this(), next] { ((*self).*next)(); });
    }

    void answer_upload()
    {
        m_stage = Stage::Reply;
        // The server's own time for an upload starts once the body is in, not when it began.
        m_started = Clock::now();
        m_buffer.shrink_to_fit();
        start_text(http::status::ok, std::to_string(request().body().received_bytes));
        write_reply();
    }

    void preflight(std::string_view allow)
    {
        start_reply(http::status::no_content);
        m_reply.set(http::field::access_control_allow_methods, allow);
        const auto asked = to_view(request()[http::field::access_control_request_headers]);
        m_reply.set(http::field::access_control_allow_headers, asked.empty() ? "content-type, range" : asked);
        m_reply.set(http::field::access_control_max_age, "86400");
        write_reply();
    }

    void refuse_too_large()
    {
        refuse(http::status::payload_too_large,
            "At most " + std::to_string(m_settings.max_bytes) + " bytes may be asked for or sent.\n");
    }

    // An answer after which the connection ends, for requests whose rest cannot be trusted.
    void refuse(http::status status, std::string text)
    {
        m_keep_alive = false;
        start_text(status, std::move(text));
        write_reply();
    }

    void start_reply(http::status status)
    {
        m_reply = {};
        m_reply.version(11);
        m_reply.result(status);
        m_reply.set(http::field::cache_control, "no-store");
        m_reply.set(http::field::access_control_allow_origin, "*");
        m_reply.set("timing-allow-origin", "*");
        m_reply.set(
            http::field::access_control_expose_headers, "content-length, content-range, server-timing");
        m_body_left = 0;
    }

    void start_text(http::status status, std::string text)
    {
        start_reply(status);
        m_reply.set(http::field::content_type, "text/plain; charset=utf-8");
        m_reply.body() = std::move(text);
        m_reply.prepare_payload();
        if (m_head_only) m_reply.body().clear();
    }

    // The head of a pattern body; the body itself goes out from the pattern file afterwards.
    void start_pattern(http::status status, std::uint64_t first, std::uint64_t length)
    {
        start_reply(status);
        m_reply.set(http::field::content_type, "application/octet-stream");
        m_reply.set(http::field::content_length, std::to_string(length));
        m_body_next = first;
        m_body_left = m_head_only ? 0 : length;
    }

    void write_reply()
    {
        m_reply.keep_alive(m_keep_alive);
        m_reply.set("server-timing", server_timing(Clock::now() - m_started));
        m_moved_bytes = 0;
        start_transfer();
        m_serializer.emplace(m_reply);
        // An unpaced body goes out in full segments only, its head in the first of them: fewer,
        // larger packets cost both ends less per byte (nginx's tcp_nopush does the same). A paced
        // body is not held, or small steps would wait for a full segment and come out in bursts.
        if (m_body_left > 0 && holds_bodies())
            platform::hold_partial_segments(m_socket.native_handle(), true);
        continue_reply();
    }

    void continue_reply()
    {
        while (!m_serializer->is_done()) {
            beast::error_code error;
            http::write_some(m_socket, *m_serializer, error);
            if (error == net::error::would_block)
                return when_ready(tcp::socket::wait_write, &Session::continue_reply);
            if (error) return close();
        }
        m_serializer.reset();
        if (m_body_left == 0) return finish_exchange();
        m_paced_since = Clock::now();
        m_sent_bytes = 0;
        send_body();
    }

    void send_body()
    {
        if (!m_socket.is_open()) return;
        std::uint64_t sent_this_turn = 0;
        while (m_body_left > 0) {
            const auto position = m_body_next % pattern_bytes;
            auto room = std::min<std::uint64_t>(m_body_left, pattern_bytes - position);
            if (paced()) {
                // The client can have read no more than we wrote, so a write that keeps to the
                // pace keeps its reads to it.
                const auto due = pace_due();
                const auto wanted = m_sent_bytes + std::min(pace_chunk_bytes(), m_body_left);
                if (due < wanted) return pace_wait(wanted, &Session::send_body);
                room = std::min(room, due - m_sent_bytes);
            }
            if (sent_this_turn >= turn_bytes) return take_turn(&Session::send_body);
            const auto sent = platform::send_file_part(
                m_socket.native_handle(), *m_settings.pattern, position, static_cast<std::size_t>(room));
            if (sent.state == platform::SendState::Sent) {
                m_body_next += sent.bytes;
                m_body_left -= sent.bytes;
                m_sent_bytes += sent.bytes;
                sent_this_turn += sent.bytes;
                m_moved_bytes += sent.bytes;
                m_deadline = transfer_deadline(m_moved_bytes);
                continue;
            }
            if (sent.state == platform::SendState::Busy)
                return when_ready(tcp::socket::wait_write, &Session::send_body);
            // The client went away mid-body; the others carry on.
            return close();
        }
        // The body's last partial segment leaves now, not when the kernel's hold times out.
        if (holds_bodies()) platform::hold_partial_segments(m_socket.native_handle(), false);
        finish_exchange();
    }

    // Whether a body holds partial segments back while it goes out: only an unpaced one does.
    bool holds_bodies() const { return !paced(); }

    bool paced() const { return m_settings.max_bytes_per_second > 0; }

    // The bytes a paced body may have moved by now: the pace times the time since it began, with
    // no credit ahead, so that at no moment has the client seen more than the pace allows.
    std::uint64_t pace_due() const
    {
        const double rate = static_cast<double>(m_settings.max_bytes_per_second);
        const double elapsed_secs = std::chrono::duration<double>(Clock::now() - m_paced_since).count();
        return static_cast<std::uint64_t>(std::max(0.0, rate * elapsed_secs));
    }

    // The bytes a paced body moves per wake-up.
    std::uint64_t pace_chunk_bytes() const
    {
        using Seconds = std::chrono::duration<double>;
        const double rate = static_cast<double>(m_settings.max_bytes_per_second);
        const double step_secs = std::clamp(
            pace_segment_bytes / rate, Seconds(min_pace_step).count(), Seconds(max_pace_step).count());
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate * step_secs));
    }

    // Goes on with `next` once `total_bytes` of the body are due.
    void pace_wait(std::uint64_t total_bytes, void (Session::*next)())
    {
        const double rate = static_cast<double>(m_settings.max_bytes_per_second);
        const auto due = m_paced_since
            + std::chrono::ceil<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(total_bytes) / rate));
        m_deadline = std::max(m_deadline, due + m_settings.stall_timeout);
        m_pacer.expires_at(due);
        m_pacer.async_wait([self = shared_from_this(), next](beast::error_code error) {
            if (error || !self->m_socket.is_open()) return;
            ((*self).*next)();
        });
    }

    void finish_exchange()
    {
        if (m_keep_alive) return read_head();
        linger();
    }

    void linger()
    {
        beast::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        m_deadline = Clock::now() + linger_time;
        drain();
    }

    void drain()
    {
        m_buffer.clear();
        m_socket.async_read_some(
            m_buffer.prepare(4096), [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (error) return self->close();
                self->drain();
            });
    }

    tcp::socket m_socket;
    net::steady_timer m_watchdog;
    net::steady_timer m_pacer;
    const ServeSettings& m_settings;
    ConnectionSlot m_slot;
    Stage m_stage = Stage::Head;
    Clock::time_point m_deadline;
    // The body in either direction: when it began and the bytes it moved, for its minimum rate.
    Clock::time_point m_transfer_started;
    std::uint64_t m_moved_bytes = 0;
    beast::flat_buffer m_buffer { max_buffered_bytes };
    std::optional<http::request_parser<DiscardBody>> m_parser;
    http::response<http::string_body> m_reply;
    std::optional<http::serializer<false, http::string_body>> m_serializer;
    http::response<http::empty_body> m_interim;
    // When the work for the current answer began, for its server-timing.
    Clock::time_point m_started;
    bool m_keep_alive = false;
    bool m_head_only = false;
    // The pattern body in progress: the virtual offset of its next byte and the bytes still due.
    std::uint64_t m_body_next = 0;
    std::uint64_t m_body_left = 0;
    // When the pace of the current body began, and the bytes of a paced download written since.
    Clock::time_point m_paced_since;
    std::uint64_t m_sent_bytes = 0;
};

} // namespace

void start_session(tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot)
{
    std::make_shared<Session>(std::move(socket), settings, std::move(slot))->start();
}

} // namespace brisklane::server
