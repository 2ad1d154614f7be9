#include "server/tls.hpp"

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace brisklane::server {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

Result<void> readable(const std::string& file, const char* what)
{
    std::ifstream in(file);
    if (!in)
        return fail("cannot read the TLS " + std::string(what) + " " + file + ": " + std::strerror(errno));
    return {};
}

// One direction's buffer: large enough for a full TLS record, small enough that a thousand
// connections stay well under a few hundred megabytes.
constexpr std::size_t relay_bytes = 64 * 1024;

class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
public:
    TlsRelay(tcp::socket socket, TlsContext context, const ServeSettings& settings)
        : m_context(std::move(context))
        , m_tls(std::move(socket), *m_context)
        , m_inner(m_tls.get_executor())
        , m_deadline(m_tls.get_executor())
        , m_settings(settings)
    {
    }

    void start(ConnectionSlot slot)
    {
        // A client that connects and never completes its handshake holds no slot for long.
        m_deadline.expires_after(m_settings.head_timeout);
        m_deadline.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error) self->close();
        });
        m_tls.async_handshake(ssl::stream_base::server,
            [self = shared_from_this(), slot = std::move(slot)](boost::system::error_code error) mutable {
                self->m_deadline.cancel();
                if (error) return self->close();
                self->begin(std::move(slot));
            });
    }

private:
    void begin(ConnectionSlot slot)
    {
        std::array<int, 2> pair {};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return close();
        boost::system::error_code error;
        m_inner.assign(net::local::stream_protocol(), pair[0], error);
        // The session speaks to its end as to any accepted socket; the calls that only a TCP
        // socket takes fail there and are ignored, as they are for any socket that refuses them.
        tcp::socket session_end(m_tls.get_executor());
        if (!error) session_end.assign(tcp::v4(), pair[1], error);
        if (error) {
            ::close(pair[0]);
            ::close(pair[1]);
            return close();
        }
        start_session(std::move(session_end), m_settings, std::move(slot));
        read_client();
        read_session();
    }

    void read_client()
    {
        m_tls.async_read_some(
            net::buffer(m_upward), [self = shared_from_this()](auto error, std::size_t got) {
                if (error) {
                    // The client is done sending (or gone): the session sees the end of its input.
                    boost::system::error_code ignored;
                    self->m_inner.shutdown(net::socket_base::shutdown_send, ignored);
                    return;
                }
                net::async_write(self->m_inner, net::buffer(self->m_upward, got),
                    [self](boost::system::error_code write_error, std::size_t) {
                        if (write_error) return self->close();
                        self->read_client();
                    });
            });
    }

    void read_session()
    {
        m_inner.async_read_some(
            net::buffer(m_downward), [self = shared_from_this()](auto error, std::size_t got) {
                if (error) return self->finish();
                net::async_write(self->m_tls, net::buffer(self->m_downward, got),
                    [self](boost::system::error_code write_error, std::size_t) {
                        if (write_error) return self->close();
                        self->read_session();
                    });
            });
    }

    // The session closed its end: tell the client the stream ends, without waiting long for its
    // answer.
    void finish()
    {
        // The shutdown reads the client's answer itself, and a stream takes one read at a time:
        // the read that waits for the client's next request goes first.
        boost::system::error_code ignored;
        m_tls.next_layer().cancel(ignored);
        m_deadline.expires_after(std::chrono::seconds(1));
        m_deadline.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error) self->close();
        });
        m_tls.async_shutdown([self = shared_from_this()](boost::system::error_code) { self->close(); });
    }

    void close()
    {
        boost::system::error_code ignored;
        m_deadline.cancel();
        m_tls.lowest_layer().close(ignored);
        m_inner.close(ignored);
    }

    TlsContext m_context;
    ssl::stream<tcp::socket> m_tls;
    net::local::stream_protocol::socket m_inner;
    net::steady_timer m_deadline;
    const ServeSettings& m_settings;
    std::array<char, relay_bytes> m_upward {};
    std::array<char, relay_bytes> m_downward {};
};

} // namespace

Result<TlsContext> load_tls_pair(const std::string& cert_file, const std::string& key_file)
{
    if (auto ok = readable(cert_file, "certificate"); !ok) return fail(ok.error());
    if (auto ok = readable(key_file, "key"); !ok) return fail(ok.error());
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code error;
    context->use_certificate_chain_file(cert_file, error);
    if (error) return fail(cert_file + " holds no PEM certificate: " + error.message());
    // OpenSSL checks the key against the certificate as it takes it, so a key of another pair
    // fails here.
    context->use_private_key_file(key_file, ssl::context::pem, error);
    if (error) {
        if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH)
            return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
        return fail(key_file + " holds no PEM private key: " + error.message());
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
    return context;
}

void start_tls_session(
    tcp::socket socket, TlsContext context, const ServeSettings& settings, ConnectionSlot slot)
{
    assert(slot);
    std::make_shared<TlsRelay>(std::move(socket), std::move(context), settings)->start(std::move(slot));
}

} // namespace brisklane::server
