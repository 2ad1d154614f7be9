#include "server/session.hpp"

#include "platform/received_discard.hpp"
#include "platform/round_trip.hpp"
#include "platform/send_tuning.hpp"
#include "server/client_stream.hpp"
#include "server/forwarded.hpp"
#include "server/history_desk.hpp"
#include "server/pacing.hpp"
#include "server/pattern.hpp"
#include "server/request_guards.hpp"
#include "server/request_target.hpp"
#include "server/result_intake.hpp"
#include "server/routes.hpp"
#include "server/server_metrics.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional.hpp>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace brisklane::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Beast reads at most 64 KiB at a time; room for that keeps every read of an upload full.
constexpr std::size_t upload_read_bytes = 64 * 1024;
// A head is read this much at a time: most heads fit in one read, and a connection that waits for
// its next request holds no more. (A larger block here would take memory that a TLS record buffer
// had already touched, and count it for every idle connection.)
constexpr std::size_t head_read_bytes = 4 * 1024;
// What the read buffer may hold unparsed: a whole head and one full read behind it. A chunk line
// or a trailer that does not end within this is no honest client's, and buffering it whole would
// let one connection take any amount of memory.
constexpr std::size_t max_buffered_bytes = max_head_bytes + upload_read_bytes;
// After this much in one go, a fast connection lets the others on its thread have a turn.
constexpr std::uint64_t turn_bytes = 4 * 1024 * 1024;
// What a connection may leave queued unsent in the kernel. A long queue is sent on from inside the
// handling of the client's acknowledgements, which on one machine runs on the client's time and
// slows it; a short one is topped up by our own sends, at the cost of a wake-up and a send for
// each time it runs low. A mebibyte takes a typical body in one send, so that with a thousand
// connections the server wakes a few times per body rather than once per 128 KiB, at half the
// CPU per gigabyte, while a single client still pays no more than with a short queue. Bytes on
// their way are not counted, so a long fast path still fills.
constexpr std::size_t unsent_bytes = 1024 * 1024;
// A connection we end reads what the client still sends for this long, so that the client gets
// our answer rather than a reset that may destroy it.
constexpr auto linger_time = 2s;
// A PROXY protocol header that is still arriving is looked at again after this: its bytes stay in
// the socket until the whole of it is there, so the socket reads ready all along.
constexpr auto proxy_header_retry = 5ms;

// Counts a request body and keeps none of it: an upload of any size costs no memory. Only a
// small body for the history is kept, up to `keep_bytes`; one longer is refused as too large.
struct DiscardBody {
    // A struct, so that the count starts at zero: Beast default-initialises the body it holds.
    struct value_type {
        std::uint64_t received_bytes = 0;
        std::size_t keep_bytes = 0;
        std::string kept;
    };

    // The name and the members are the ones Beast's body reader concept asks for.
    class reader {
    public:
        template<bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

        template<class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& error)
        {
            const auto size = beast::buffer_bytes(buffers);
            error = {};
            if (m_body.keep_bytes > 0) {
                if (m_body.kept.size() + size > m_body.keep_bytes) {
                    error = http::error::body_limit;
                    return 0;
                }
                const auto at = m_body.kept.size();
                m_body.kept.resize(at + size);
                net::buffer_copy(net::buffer(m_body.kept.data() + at, size), buffers);
            }
            m_body.received_bytes += size;
            return size;
        }

        void finish(beast::error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };
};

// The refusal of a history request whose body could not be one the history takes.
Verdict small_body_refusal()
{
    return { Verdict::Kind::Refuse, http::status::payload_too_large,
        "The body is larger than 4096 bytes.\n" };
}

std::string_view unparsed(const beast::flat_buffer& buffer)
{
    return { static_cast<const char*>(buffer.data().data()), buffer.size() };
}

// One connection's I/O: it reads a head, hands it to the routes, reads or discards a body, writes
// the answer and its pattern body at the pace, and goes on to the next request or ends.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot)
        : m_stream(std::move(socket))
        , m_socket(m_stream.socket())
        , m_watchdog(m_socket.get_executor())
        , m_pacer(m_socket.get_executor())
        , m_settings(settings)
        , m_metrics(*settings.metrics)
        , m_slot(std::move(slot))
    {
        assert(settings.metrics);
        m_metrics.open_connections.fetch_add(1, std::memory_order_relaxed);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        end_paced_body();
        m_metrics.open_connections.fetch_sub(1, std::memory_order_relaxed);
    }

    void start(const TlsContext& tls)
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
        if (!m_slot) {
            m_metrics.refuse(Refusal::Cap);
            begin_reply();
            return send(busy_reply());
        }
        m_local = m_socket.local_endpoint(ignored);
        m_peer = m_socket.remote_endpoint(ignored).address();
        m_tls = tls;
        // A proxy we trust may say first whose connection this is, before any HTTP or TLS.
        m_proxied = m_settings.trusted_proxies.contains(m_peer);
        if (m_proxied) {
            m_stage = Stage::Handshake;
            return read_proxy_header();
        }
        begin_protocol();
    }

private:
    using Request = http::request<DiscardBody>;

    // A "100 Continue" on its way, with what writes it.
    struct Interim {
        explicit Interim(http::response<http::empty_body> interim)
            : message(std::move(interim))
        {
        }

        http::response<http::empty_body> message;
        http::serializer<false, http::empty_body> writer { message };
    };

    // What the connection waits for, so that a deadline knows whom it may still answer.
    enum class Stage { Handshake, Head, Body, Reply };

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
        refuse({ Verdict::Kind::Refuse, http::status::request_timeout,
            "The request did not arrive in time.\n" });
        watch();
    }

    void begin_protocol()
    {
        if (!m_tls) return read_head();
        if (!m_stream.use_tls(m_tls)) return close();
        m_tls.reset();
        m_stage = Stage::Handshake;
        continue_handshake();
    }

    // The header is looked at where it lies, in the socket, and taken out only once whole, so that
    // the bytes after it reach the HTTP or TLS reader untouched. It has the head's time.
    void read_proxy_header()
    {
        std::vector<char> bytes(std::max(m_proxy_header_wanted, proxy_v1_most_bytes + 1));
        const auto peeked = ::recv(m_socket.native_handle(), bytes.data(), bytes.size(), MSG_PEEK);
        if (peeked < 0 && errno == EAGAIN)
            return when_ready(tcp::socket::wait_read, &Session::read_proxy_header);
        if (peeked <= 0) return close();
        const auto header = server::read_proxy_header({ bytes.data(), static_cast<std::size_t>(peeked) });
        switch (header.kind) {
        case ProxyHeader::Kind::None:
            return begin_protocol();
        case ProxyHeader::Kind::NeedMore:
            m_proxy_header_wanted = header.length;
            m_pacer.expires_after(proxy_header_retry);
            m_pacer.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error && self->m_socket.is_open()) self->read_proxy_header();
            });
            return;
        case ProxyHeader::Kind::Invalid:
            return close();
        case ProxyHeader::Kind::Client:
            m_peer = *header.source;
            [[fallthrough]];
        case ProxyHeader::Kind::Local:
            break;
        }
        // The whole header is in the socket already: one read takes exactly it.
        if (::recv(m_socket.native_handle(), bytes.data(), header.length, 0)
            != static_cast<ssize_t>(header.length))
            return close();
        begin_protocol();
    }

    // The handshake has the head's time: a client that never finishes it holds its slot no longer
    // than one that never sends its request.
    void continue_handshake()
    {
        if (m_stage != Stage::Handshake) return;
        switch (m_stream.handshake()) {
        case ClientStream::Handshake::Done:
            m_metrics.tls_handshakes.add();
            return read_head();
        case ClientStream::Handshake::Waiting:
            return when_ready(tcp::socket::wait_read, &Session::continue_handshake);
        case ClientStream::Handshake::NotTls:
            m_metrics.tls_failures.add();
            return refuse({ Verdict::Kind::Refuse, http::status::bad_request,
                "This port speaks https: the plain HTTP request was not read.\n" });
        case ClientStream::Handshake::Failed:
            m_metrics.tls_failures.add();
            return close();
        }
    }

    void close()
    {
        beast::error_code ignored;
        m_socket.close(ignored);
        m_watchdog.cancel();
        m_pacer.cancel();
    }

    void limit_receive_window()
    {
        const auto round_trip = platform::round_trip_time(m_socket.native_handle()).value_or(0us);
        const auto bytes = paced_receive_bytes(m_settings.max_bytes_per_second, round_trip);
        beast::error_code ignored;
        m_socket.set_option(net::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
    }

    const Request& request() const { return m_parser->get(); }

    void read_head()
    {
        begin_head();
        continue_head();
    }

    void begin_head()
    {
        m_stage = Stage::Head;
        m_dropping = false;
        m_parser.emplace();
        m_parser->header_limit(max_head_bytes);
        m_head_bytes = 0;
        m_parser->body_limit(m_settings.max_bytes);
        m_deadline = Clock::now() + m_settings.head_timeout;
    }

    // Every step below works the socket directly while it can and waits for readiness only when it
    // has to: one wake-up where a chain of queued completions would cost several per request.
    void continue_head()
    {
        if (m_stage != Stage::Head) return;
        for (;;) {
            beast::error_code error;
            if (m_parser->got_some() || skip_empty_lines()) {
                // The parser holds the request line and the fields to the limit each on its own;
                // the whole head is held to it here.
                const auto bytes = unparsed(m_buffer);
                const auto offered = std::min<std::size_t>(bytes.size(), max_head_bytes - m_head_bytes);
                const auto used = m_parser->put(net::buffer(bytes.data(), offered), error);
                m_head_bytes += used;
                m_buffer.consume(used);
                if (m_parser->is_header_done() || error != http::error::need_more) return on_head(error);
                if (m_head_bytes + m_buffer.size() >= max_head_bytes)
                    return on_head(http::error::header_limit);
            }
            const auto room = std::min(head_read_bytes, m_buffer.max_size() - m_buffer.size());
            if (room == 0) return on_head(http::error::header_limit);
            m_buffer.commit(m_stream.read_some(m_buffer.prepare(room), error));
            if (error == net::error::would_block) {
                if (has_bare_line_feed(unparsed(m_buffer))) return refuse(bare_line_feed_refusal());
                // Nor does one that waits for its next request.
                m_stream.release_buffers();
                release_read_buffer();
                return when_ready(tcp::socket::wait_read, &Session::continue_head);
            }
            if (error) return close();
        }
    }

    // A connection holds no read buffer while it waits for its client or sends an answer: with a
    // thousand of them that is the larger part of what they take. It comes back with the next read.
    void release_read_buffer()
    {
        if (m_buffer.size() == 0) m_buffer.shrink_to_fit();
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

    // Over TLS a read may wait for the socket to take a write, and a write for a read.
    void when_ready(tcp::socket::wait_type wait, void (Session::*next)())
    {
        m_socket.async_wait(
            m_stream.wanted(wait), [self = shared_from_this(), next](beast::error_code error) {
                // Cancelled by a deadline that answers the client itself.
                if (error == net::error::operation_aborted && self->m_socket.is_open()) return;
                if (error) return self->close();
                ((*self).*next)();
            });
    }

    // Whether the request line of a head that went over the limit had ended within it.
    bool request_line_ended() const
    {
        if (!request().target().empty()) return true;
        return unparsed(m_buffer).substr(0, max_head_bytes - m_head_bytes).find("\r\n")
            != std::string_view::npos;
    }

    void on_head(const beast::error_code& error)
    {
        begin_reply();
        const auto parsed = check_head_parse(
            error, error == http::error::header_limit && request_line_ended(), m_settings.max_bytes);
        if (parsed.kind != Verdict::Kind::Serve) return refuse(parsed);
        m_keep_alive = m_parser->keep_alive();
        const auto framing = check_framing(request(), m_parser->chunked());
        if (framing.kind != Verdict::Kind::Serve)
            return refuse(framing, request().method() == http::verb::head);
        if (!take_client()) {
            m_metrics.refuse(Refusal::ClientCap);
            return send(busy_reply());
        }
        const bool has_body = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
        auto route = route_request(request(), has_body, m_settings, m_local);
        if (route.serves_test && m_settings.history) m_settings.history->note_test(m_client);
        if (route.upload) return on_upload();
        if (route.history) return on_history();
        if (route.metrics) return on_metrics();
        send(std::move(route.reply));
    }

    // Who this request is from: the peer, or the client a trusted proxy names; the connection's
    // place and pace move to that client, within its share. False when the client has its share.
    bool take_client()
    {
        m_client = m_peer;
        // A connection straight from a client costs no more than this test.
        if (!m_proxied) return true;
        if (m_settings.trusted_proxies.contains(m_peer)) {
            std::string forwarded_for;
            const auto [first, last] = request().equal_range("x-forwarded-for");
            for (auto field = first; field != last; ++field) {
                if (!forwarded_for.empty()) forwarded_for += ',';
                forwarded_for.append(field->value().data(), field->value().size());
            }
            m_client = forwarded_client(m_peer, forwarded_for, m_settings.trusted_proxies);
        }
        return !m_slot
            || m_slot.move_to(ConnectionCount::client_of(m_client),
                m_settings.trusted_proxies.contains(m_client) ? m_settings.max_connections
                                                              : m_settings.max_connections_per_client);
    }

    // The metrics need no store without a history; with one, its thread checks a token and adds
    // each probe's last result.
    void on_metrics()
    {
        const bool head_only = request().method() == http::verb::head;
        if (m_settings.history) return on_history();
        if (!m_settings.metrics_from.contains(m_client)) return send(metrics_refusal(head_only));
        send(metrics_answer(metrics_text(m_metrics), head_only));
    }

    // A request for the history: its body, a few kilobytes at most, is read whole, with the same
    // deadlines as an upload's, and the history answers on its own thread.
    void on_history()
    {
        if (m_parser->content_length().value_or(0) > max_result_bytes) return refuse(small_body_refusal());
        m_small_body = true;
        m_parser->get().body().keep_bytes = max_result_bytes;
        start_body();
    }

    void read_small_body()
    {
        while (!m_parser->is_done()) {
            beast::error_code error;
            http::read_some(m_stream, m_buffer, *m_parser, error);
            if (error == net::error::would_block) {
                if (m_parser->chunked() && has_bare_line_feed(unparsed(m_buffer)))
                    return refuse(bare_line_feed_refusal());
                return when_ready(tcp::socket::wait_read, &Session::read_body);
            }
            if (error == http::error::body_limit) return refuse(small_body_refusal());
            if (error) return refuse(check_body_read(error, m_settings.max_bytes));
            m_deadline = transfer_deadline(request().body().received_bytes);
        }
        ask_history();
    }

    void ask_history()
    {
        m_small_body = false;
        begin_reply();
        // The store has an upload's time to answer; a connection whose answer comes later ends.
        m_deadline = Clock::now() + m_settings.stall_timeout;
        const auto target
            = split_target(std::string_view(request().target().data(), request().target().size()));
        const bool head_only = request().method() == http::verb::head;
        HistoryAsk ask { request().method(), std::string(target.path), std::string(target.query),
            std::string(request()[http::field::authorization]), std::string(request()[http::field::cookie]),
            std::move(m_parser->get().body().kept), m_client, m_settings.https, {}, false };
        if (ask.path == metrics_path) {
            ask.counters = metrics_text(m_metrics);
            ask.metrics_without_token = m_settings.metrics_from.contains(m_client);
        }
        m_settings.history->answer(std::move(ask), [self = shared_from_this(), head_only](Reply reply) {
            if (head_only) reply.message.body().clear();
            net::post(self->m_socket.get_executor(), [self, reply = std::move(reply)]() mutable {
                if (self->m_socket.is_open()) self->send(std::move(reply));
            });
        });
    }

    void on_upload()
    {
        // A body the parser reads takes full reads; one dropped in the kernel needs no buffer.
        if (!can_drop_body()) m_buffer.reserve(upload_read_bytes);
        begin_paced_body(m_slot ? &m_slot.paces().upload : nullptr);
        start_body();
    }

    // The body's own time starts with the end of the head, not with the head's deadline; a client
    // waiting on "expect: 100-continue" is asked for it first.
    void start_body()
    {
        m_stage = Stage::Body;
        start_transfer();
        if (m_parser->is_done() || !beast::iequals(request()[http::field::expect], "100-continue"))
            return read_body();
        m_interim = std::make_unique<Interim>(continue_interim());
        send_interim();
    }

    void send_interim()
    {
        if (m_stage != Stage::Body) return;
        while (!m_interim->writer.is_done()) {
            beast::error_code error;
            http::write_some(m_stream, m_interim->writer, error);
            if (error == net::error::would_block)
                return when_ready(tcp::socket::wait_write, &Session::send_interim);
            if (error) return close();
        }
        m_interim.reset();
        read_body();
    }

    // Reads straight from the socket while it has data, and waits for readiness only when it runs
    // dry: one wake-up per burst instead of one queued completion per read.
    void read_body()
    {
        if (m_stage != Stage::Body) return;
        if (m_small_body) return read_small_body();
        std::uint64_t read_this_turn = 0;
        while (!upload_done()) {
            const auto received = request().body().received_bytes;
            std::optional<std::uint64_t> read_limit;
            if (paced()) {
                const auto step = paced_read_step();
                if (step.kind == PaceStep::Kind::Wait) return pace_wait(step.bytes, &Session::read_body);
                read_limit = step.bytes;
            }
            if (read_this_turn >= turn_bytes) return take_turn(&Session::read_body);
            beast::error_code error;
            read_some_body(read_limit, error);
            if (error == net::error::would_block) {
                if (m_parser->chunked() && has_bare_line_feed(unparsed(m_buffer)))
                    return refuse(bare_line_feed_refusal());
                return when_ready(tcp::socket::wait_read, &Session::read_body);
            }
            if (error) return refuse(check_body_read(error, m_settings.max_bytes));
            m_metrics.received_bytes.add(request().body().received_bytes - received);
            read_this_turn += request().body().received_bytes - received;
            m_deadline = transfer_deadline(request().body().received_bytes);
        }
        // A body that came in whole before its time is answered when it is due, as the client
        // measures its upload to our answer; the client's other connections wait behind it.
        if (paced() && m_granted_bytes < request().body().received_bytes)
            return pace_wait(request().body().received_bytes, &Session::read_body);
        answer_upload();
    }

    bool upload_done() const { return m_dropping ? m_unread_bytes == 0 : m_parser->is_done(); }

    // Reads what the socket holds into the parser, no more than `limit` bytes beyond what the
    // buffer holds already.
    void read_some_body(std::optional<std::uint64_t> limit, beast::error_code& error)
    {
        if (!m_dropping && can_drop_body()) {
            m_dropping = true;
            m_unread_bytes = *m_parser->content_length_remaining();
            release_read_buffer();
        }
        if (m_dropping) return drop_some_body(limit, error);
        const auto ceiling = m_buffer.max_size();
        if (limit && *limit < ceiling - m_buffer.size())
            m_buffer.max_size(m_buffer.size() + static_cast<std::size_t>(*limit));
        http::read_some(m_stream, m_buffer, *m_parser, error);
        m_buffer.max_size(ceiling);
    }

    // A body of known length over plain TCP, once the buffer holds none of it, is dropped where it
    // lies, in the kernel: read into the parser, each byte would be copied out only to be counted,
    // 64 KiB per system call. The parser, left behind, is not asked about this body again.
    bool can_drop_body() const
    {
        return !m_stream.secure() && m_parser->is_header_done() && !m_parser->chunked()
            && m_buffer.size() == 0 && m_parser->content_length_remaining().has_value();
    }

    // Drops what the socket holds of the body, no more than `limit` bytes and never a byte past
    // its end, which may be the next request's.
    void drop_some_body(std::optional<std::uint64_t> limit, beast::error_code& error)
    {
        const auto most = std::min(m_unread_bytes, limit.value_or(m_unread_bytes));
        const auto dropped
            = platform::discard_received(m_socket.native_handle(), static_cast<std::size_t>(most));
        error = {};
        switch (dropped.state) {
        case platform::DiscardState::Dropped:
            m_parser->get().body().received_bytes += dropped.bytes;
            m_unread_bytes -= dropped.bytes;
            return;
        case platform::DiscardState::Empty:
            error = net::error::would_block;
            return;
        case platform::DiscardState::Ended:
            error = http::error::partial_message;
            return;
        case platform::DiscardState::Failed:
            error = beast::error_code(dropped.error, boost::system::system_category());
            return;
        }
    }

    PaceStep paced_read_step()
    {
        const std::uint64_t waiting = m_buffer.size() + m_stream.available();
        std::optional<std::uint64_t> unread;
        if (m_dropping)
            unread = m_unread_bytes;
        else if (const auto remaining = m_parser->content_length_remaining())
            unread = *remaining;
        return read_step(m_granted_bytes, request().body().received_bytes, waiting, unread, pace_chunk());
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

    // Lets the other connections on this thread have a turn before `next` goes on.
    void take_turn(void (Session::*next)())
    {
        net::post(m_socket.get_executor(), [self = shared_from_this(), next] { ((*self).*next)(); });
    }

    void answer_upload()
    {
        // The server's own time for an upload starts once the body is in, not when it began.
        begin_reply();
        m_buffer.shrink_to_fit();
        m_metrics.uploads.add();
        send(upload_reply(request().body().received_bytes));
    }

    // Every answer begins here: from now on a deadline no longer waits for the request, and the
    // server's own time for the answer runs from now.
    void begin_reply()
    {
        end_paced_body();
        m_stage = Stage::Reply;
        m_started = Clock::now();
    }

    // Ends the connection as a check decided: without a word, or after the refusal's answer.
    void refuse(const Verdict& verdict, bool head_only = false)
    {
        begin_reply();
        if (verdict.kind == Verdict::Kind::Close) return close();
        send(refusal_reply(verdict, head_only));
    }

    void send(Reply reply)
    {
        if (reply.closes) m_keep_alive = false;
        if (const auto cause = refusal_of(reply.message.result_int())) m_metrics.refuse(*cause);
        if (reply.pattern_bytes > 0) m_metrics.downloads.add();
        m_reply = std::move(reply.message);
        m_body_next = reply.pattern_first;
        m_body_left = reply.pattern_bytes;
        finish_head(m_reply, Clock::now() - m_started, m_keep_alive);
        m_moved_bytes = 0;
        start_transfer();
        release_read_buffer();
        m_serializer = std::make_unique<http::serializer<false, http::string_body>>(m_reply);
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
            http::write_some(m_stream, *m_serializer, error);
            if (error == net::error::would_block)
                return when_ready(tcp::socket::wait_write, &Session::continue_reply);
            if (error) return close();
        }
        m_serializer.reset();
        // The head is out: its fields would only take memory for as long as the body goes.
        m_reply = {};
        if (m_body_left == 0) return finish_exchange();
        begin_paced_body(m_slot ? &m_slot.paces().download : nullptr);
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
                const auto step = send_step(m_granted_bytes, m_sent_bytes, m_body_left, pace_chunk());
                if (step.kind == PaceStep::Kind::Wait) return pace_wait(step.bytes, &Session::send_body);
                room = std::min(room, step.bytes);
            }
            if (sent_this_turn >= turn_bytes) return take_turn(&Session::send_body);
            const auto sent
                = m_stream.send_file_part(*m_settings.pattern, position, static_cast<std::size_t>(room));
            if (sent.state == platform::SendState::Busy)
                return when_ready(tcp::socket::wait_write, &Session::send_body);
            // The client went away mid-body; the others carry on.
            if (sent.state != platform::SendState::Sent) return close();
            m_body_next += sent.bytes;
            m_body_left -= sent.bytes;
            m_sent_bytes += sent.bytes;
            m_metrics.sent_bytes.add(sent.bytes);
            sent_this_turn += sent.bytes;
            m_moved_bytes += sent.bytes;
            m_deadline = transfer_deadline(m_moved_bytes);
            if (sent.filled) return when_ready(tcp::socket::wait_write, &Session::send_body);
        }
        // The body's last partial segment leaves now, not when the kernel's hold times out.
        if (holds_bodies()) platform::hold_partial_segments(m_socket.native_handle(), false);
        finish_exchange();
    }

    // Whether a body holds partial segments back while it goes out: only an unpaced one does.
    bool holds_bodies() const { return !paced(); }

    // A connection beyond the cap has no client pace, and no body to pace.
    bool paced() const { return m_settings.max_bytes_per_second > 0 && m_slot; }

    // The body that begins moves at `pace`, its client's in its direction.
    void begin_paced_body(ClientPace* pace)
    {
        m_granted_bytes = 0;
        m_last_due.reset();
        if (!paced()) return;
        end_paced_body();
        m_pace = pace;
        m_pace->begin_body();
    }

    void end_paced_body()
    {
        if (!m_pace) return;
        m_pace->end_body();
        m_pace = nullptr;
    }

    // A body's bytes per wake: its share of the client's pace, as if that share were its own.
    std::uint64_t pace_chunk() const
    {
        const auto bodies = std::max<std::uint64_t>(1, m_pace->bodies());
        return pace_chunk_bytes(std::max<std::uint64_t>(1, m_settings.max_bytes_per_second / bodies));
    }

    // Asks the client's pace for the body's bytes up to `total_bytes`, and goes on with `next`
    // once they are due.
    void pace_wait(std::uint64_t total_bytes, void (Session::*next)())
    {
        const auto asked = Clock::now();
        const auto step = pace_time_of(m_settings.max_bytes_per_second, pace_chunk());
        const auto due = m_pace->grant(m_settings.max_bytes_per_second, total_bytes - m_granted_bytes,
            pace_ask_time(m_last_due, asked, step));
        m_granted_bytes = total_bytes;
        m_last_due = due;
        m_deadline = std::max(m_deadline, due + m_settings.stall_timeout);
        // A paced connection spends nearly all its life here: it holds no record buffer meanwhile.
        m_stream.release_buffers();
        m_pacer.expires_at(due);
        m_pacer.async_wait([self = shared_from_this(), next, asked](beast::error_code error) {
            if (error || !self->m_socket.is_open()) return;
            // The time a body waits for its client's pace is ours, not the client's: its minimum
            // rate leaves it out, as one of many connections may move but a sliver of the pace.
            self->m_transfer_started += Clock::now() - asked;
            ((*self).*next)();
        });
    }

    void finish_exchange()
    {
        end_paced_body();
        if (!m_keep_alive) return linger();
        // The client sends its next request once it has our answer, a round trip from now: a read
        // at once would find nothing, at a system call per request. The wait also finds a request
        // already here. Over TLS, OpenSSL may hold one that the socket no longer shows.
        if (m_stream.secure() || m_buffer.size() > 0) return read_head();
        begin_head();
        release_read_buffer();
        when_ready(tcp::socket::wait_read, &Session::continue_head);
    }

    void linger()
    {
        m_stream.end_output();
        // Earlier than the deadline the watchdog waits for: it has to wait afresh.
        m_deadline = Clock::now() + linger_time;
        watch();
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

    ClientStream m_stream;
    // The client's TCP socket, which the stream speaks through.
    tcp::socket& m_socket;
    net::steady_timer m_watchdog;
    net::steady_timer m_pacer;
    const ServeSettings& m_settings;
    ServerMetrics& m_metrics;
    ConnectionSlot m_slot;
    // The address the client reached, for the page and the discovery document.
    tcp::endpoint m_local;
    // Who is at the other end of the connection: its peer, or the client a trusted proxy's PROXY
    // header names.
    boost::asio::ip::address m_peer;
    // Whom the current request is from (the peer, or the client a trusted proxy forwards), for
    // the cap and pace and the history: who ran a test, who sent a result.
    boost::asio::ip::address m_client;
    // The context of a TLS connection until its handshake begins.
    TlsContext m_tls;
    // Whether the connection comes from a trusted proxy, which speaks for others.
    bool m_proxied = false;
    // The bytes a PROXY header still arriving needs, at least.
    std::size_t m_proxy_header_wanted = 0;
    // Whether the body being read is one for the history, kept rather than counted.
    bool m_small_body = false;
    // Whether the upload's body is being dropped in the kernel, and how much of it is still to come.
    bool m_dropping = false;
    std::uint64_t m_unread_bytes = 0;
    Stage m_stage = Stage::Head;
    Clock::time_point m_deadline;
    // The body in either direction: when it began and the bytes it moved, for its minimum rate.
    Clock::time_point m_transfer_started;
    std::uint64_t m_moved_bytes = 0;
    beast::flat_buffer m_buffer { max_buffered_bytes };
    std::optional<http::request_parser<DiscardBody>> m_parser;
    // What the parser has taken of the current head.
    std::size_t m_head_bytes = 0;
    http::response<http::string_body> m_reply;
    // Held only while a head goes out, and the interim answer only while it does: a thousand
    // connections sending bodies keep neither.
    std::unique_ptr<http::serializer<false, http::string_body>> m_serializer;
    std::unique_ptr<Interim> m_interim;
    // When the work for the current answer began, for its server-timing.
    Clock::time_point m_started;
    bool m_keep_alive = false;
    // The pattern body in progress: the virtual offset of its next byte and the bytes still due.
    std::uint64_t m_body_next = 0;
    std::uint64_t m_body_left = 0;
    // The bytes of the current body that its client's pace has granted it, and those of a paced
    // download written.
    std::uint64_t m_granted_bytes = 0;
    std::uint64_t m_sent_bytes = 0;
    // The pace of the current paced body, which counts it among its bodies; none between bodies.
    ClientPace* m_pace = nullptr;
    // When the current body's last grant was due.
    std::optional<Clock::time_point> m_last_due;
};

} // namespace

void start_session(tcp::socket socket, const ServeSettings& settings, ConnectionSlot slot, TlsContext tls)
{
    std::make_shared<Session>(std::move(socket), settings, std::move(slot))->start(tls);
}

} // namespace brisklane::server
