#include "server/client_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace brisklane::server {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Every TLS connection opens with a record of this type, the client's hello.
constexpr unsigned char handshake_record = 0x16;

} // namespace

void ClientStream::FreeTls::operator()(ssl_st* tls) const noexcept
{
    SSL_free(tls);
}

ClientStream::ClientStream(socket_type socket)
    : m_socket(std::move(socket))
{
}

bool ClientStream::use_tls(const TlsContext& context)
{
    m_context = context;
    m_tls.reset(SSL_new(context->native_handle()));
    if (!m_tls || SSL_set_fd(m_tls.get(), m_socket.native_handle()) != 1) return false;
    SSL_set_accept_state(m_tls.get());
    // A write may end after any whole record and be taken up from a buffer that moved, as a
    // non-blocking sender needs; the record buffers go back whenever they are empty, so that an
    // idle or paced connection holds none.
    SSL_set_mode(m_tls.get(),
        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A client that closes without close_notify has ended its request stream like any other.
    SSL_set_options(m_tls.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
}

ClientStream::Handshake ClientStream::handshake()
{
    if (!m_hello_seen) {
        unsigned char first = 0;
        const auto got = recv(m_socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            m_wants = socket_type::wait_read;
            return Handshake::Waiting;
        }
        if (got <= 0) return Handshake::Failed;
        if (first != handshake_record) {
            m_tls.reset();
            return Handshake::NotTls;
        }
        m_hello_seen = true;
    }
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(m_tls.get());
    if (result == 1) return Handshake::Done;
    return tls_failure(result) == net::error::would_block ? Handshake::Waiting : Handshake::Failed;
}

std::size_t ClientStream::available()
{
    error_code ignored;
    const auto waiting = m_socket.available(ignored);
    return m_tls ? waiting + static_cast<std::size_t>(SSL_pending(m_tls.get())) : waiting;
}

platform::FileSend ClientStream::send_file_part(
    const platform::MemoryFile& file, std::uint64_t offset, std::size_t count)
{
    if (!m_tls) return platform::send_file_part(m_socket.native_handle(), file, offset, count);
    error_code error;
    const auto part = file.bytes().subspan(static_cast<std::size_t>(offset), count);
    const auto sent = write_from(net::buffer(part.data(), part.size()), error);
    if (error == net::error::would_block) return { platform::SendState::Busy, 0 };
    if (error) return { platform::SendState::Closed, 0 };
    return { platform::SendState::Sent, sent };
}

void ClientStream::release_buffers()
{
    // OpenSSL gives them back by itself only when a read or write finds them empty, and a read
    // that has just returned a whole request is not followed by another until the answer is out.
    if (m_tls) (void)SSL_free_buffers(m_tls.get());
}

void ClientStream::end_output()
{
    if (m_tls && !m_broken) {
        ERR_clear_error();
        // One try: a close_notify that does not fit now is not worth waiting for.
        (void)SSL_shutdown(m_tls.get());
    }
    error_code ignored;
    m_socket.shutdown(socket_type::shutdown_send, ignored);
}

std::size_t ClientStream::read_into(net::mutable_buffer buffer, error_code& error)
{
    if (!m_tls) return m_socket.read_some(buffer, error);
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(m_tls.get(), buffer.data(), buffer.size(), &got);
    error = result == 1 ? error_code {} : tls_failure(result);
    return got;
}

std::size_t ClientStream::write_from(net::const_buffer buffer, error_code& error)
{
    if (!m_tls) return m_socket.write_some(buffer, error);
    ERR_clear_error();
    errno = 0;
    std::size_t sent = 0;
    const int result = SSL_write_ex(m_tls.get(), buffer.data(), buffer.size(), &sent);
    error = result == 1 ? error_code {} : tls_failure(result);
    return sent;
}

error_code ClientStream::tls_failure(int result)
{
    switch (SSL_get_error(m_tls.get(), result)) {
    case SSL_ERROR_WANT_READ:
        m_wants = socket_type::wait_read;
        return net::error::would_block;
    case SSL_ERROR_WANT_WRITE:
        m_wants = socket_type::wait_write;
        return net::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
        return net::error::eof;
    case SSL_ERROR_SYSCALL:
        m_broken = true;
        return errno != 0 ? error_code(errno, boost::system::system_category()) : error_code(net::error::eof);
    default:
        m_broken = true;
        return { static_cast<int>(ERR_get_error()), net::error::get_ssl_category() };
    }
}

} // namespace brisklane::server
