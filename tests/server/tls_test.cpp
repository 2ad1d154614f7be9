#include "server/tls.hpp"
#include "support/in_process_server.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <ostream>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace brisklane::server {
namespace {

namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

template<auto Fn>
struct Free {
    template<class P>
    void operator()(P* p) const noexcept
    {
        Fn(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Free<X509_free>>;

// A server context with a fresh self-signed certificate: these tests look at what a connection
// gets, not at whom the client trusts, so no file and no authority is needed.
TlsContext self_signed_context()
{
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Certificate certificate(X509_new());
    if (!key || !certificate) return {};
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24L * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    auto* name = X509_get_subject_name(certificate.get());
    constexpr unsigned char common_name[] = "127.0.0.1";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return {};
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_use_certificate(context->native_handle(), certificate.get()) != 1
        || SSL_CTX_use_PrivateKey(context->native_handle(), key.get()) != 1)
        return {};
    return context;
}

enum class Handshake { Completed, Refused, TimedOut };

std::ostream& operator<<(std::ostream& out, Handshake handshake)
{
    constexpr const char* names[] = { "completed", "refused", "timed out" };
    return out << names[static_cast<int>(handshake)];
}

// Holds back SIGPIPE on this thread while it lives, and drops one raised meanwhile: a client
// writing its hello to a connection the server has already closed must not end the tests.
class HeldBrokenPipes {
public:
    HeldBrokenPipes()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    HeldBrokenPipes(const HeldBrokenPipes&) = delete;
    HeldBrokenPipes& operator=(const HeldBrokenPipes&) = delete;
    ~HeldBrokenPipes()
    {
        const timespec none {};
        while (sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) { }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }

private:
    sigset_t m_pipe {};
    sigset_t m_before {};
};

using ClientContext = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using TlsConnection = std::unique_ptr<SSL, Free<SSL_free>>;

// One TLS connection to the server on 127.0.0.1, open for the life of the object. Plain OpenSSL on
// a blocking socket with time limits: the client's side needs no event loop.
class TlsClient {
public:
    TlsClient()
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient()
    {
        m_tls.reset();
        if (m_fd >= 0) close(m_fd);
    }

    Handshake shake_hands(std::uint16_t port, std::chrono::seconds limit)
    {
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval io_limit { limit.count(), 0 };
        if (m_fd < 0 || !m_context || !m_tls) return Handshake::Refused;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &io_limit, sizeof io_limit);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &io_limit, sizeof io_limit);
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
            return Handshake::Refused;
        SSL_set_fd(m_tls.get(), m_fd);
        const HeldBrokenPipes held;
        if (SSL_connect(m_tls.get()) == 1) return Handshake::Completed;
        return errno == EAGAIN ? Handshake::TimedOut : Handshake::Refused;
    }

private:
    int m_fd;
    ClientContext m_context { SSL_CTX_new(TLS_client_method()) };
    TlsConnection m_tls { m_context ? SSL_new(m_context.get()) : nullptr };
};

TEST(Tls, AConnectionBeyondTheCapIsClosedBeforeAnyHandshake)
{
    ServeSettings settings;
    settings.max_bytes = 1'000'000;
    settings.max_connections = 1;
    // The connection that holds the one slot sends no request; it must keep the slot meanwhile.
    settings.head_timeout = 120s;
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    test::InProcessServer server(settings, context);
    ASSERT_TRUE(server.started());

    auto holder = std::make_unique<TlsClient>();
    ASSERT_EQ(holder->shake_hands(server.port(), 20s), Handshake::Completed);
    TlsClient excess;
    EXPECT_EQ(excess.shake_hands(server.port(), 20s), Handshake::Refused);

    holder.reset();
    EXPECT_TRUE(test::poll_until([&] {
        TlsClient next;
        return next.shake_hands(server.port(), 5s) == Handshake::Completed;
    }));
}

} // namespace
} // namespace brisklane::server
