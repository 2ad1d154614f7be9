#include "base/c_deleter.hpp"
#include "server/address_ranges.hpp"
#include "server/pacing.hpp"
#include "server/pattern.hpp"
#include "server/tls.hpp"
#include "support/in_process_server.hpp"
#include "support/poll_until.hpp"
#include "support/program_run.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace brisklane::server {
namespace {

using test::TempFolder;

namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

using Key = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, CDeleter<X509_free>>;

// A fresh key and a self-signed certificate for 127.0.0.1: these tests look at what a connection
// gets, not at whom the client trusts, so no authority is needed.
struct SelfSigned {
    Key key;
    Certificate certificate;
};

SelfSigned make_self_signed()
{
    SelfSigned pair { Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), Certificate(X509_new()) };
    if (!pair.key || !pair.certificate) return {};
    auto* certificate = pair.certificate.get();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24L * 3600);
    X509_set_pubkey(certificate, pair.key.get());
    auto* name = X509_get_subject_name(certificate);
    constexpr unsigned char common_name[] = "127.0.0.1";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, pair.key.get(), EVP_sha256()) == 0) return {};
    return pair;
}

TlsContext self_signed_context()
{
    const auto pair = make_self_signed();
    if (!pair.key) return {};
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_use_certificate(context->native_handle(), pair.certificate.get()) != 1
        || SSL_CTX_use_PrivateKey(context->native_handle(), pair.key.get()) != 1)
        return {};
    return context;
}

using Bio = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;

// Writes the pair as PEM, the key sealed with `pass_phrase` when one is given.
bool write_pem(const SelfSigned& pair, const std::string& cert_file, const std::string& key_file,
    const std::string& pass_phrase = {})
{
    const Bio cert(BIO_new_file(cert_file.c_str(), "w"));
    const Bio key(BIO_new_file(key_file.c_str(), "w"));
    if (!cert || !key || PEM_write_bio_X509(cert.get(), pair.certificate.get()) != 1) return false;
    if (pass_phrase.empty())
        return PEM_write_bio_PrivateKey(key.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr)
            == 1;
    return PEM_write_bio_PKCS8PrivateKey(key.get(), pair.key.get(), EVP_aes_256_cbc(), pass_phrase.c_str(),
               static_cast<int>(pass_phrase.size()), nullptr, nullptr)
        == 1;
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

using ClientContext = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;
using TlsConnection = std::unique_ptr<SSL, CDeleter<SSL_free>>;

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

    // With a `preface`, such as a proxy's PROXY header, sent before the client's hello.
    Handshake shake_hands(std::uint16_t port, std::chrono::seconds limit, std::string_view preface = {})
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
        if (!preface.empty() && ::send(m_fd, preface.data(), preface.size(), MSG_NOSIGNAL) < 0)
            return Handshake::Refused;
        SSL_set_fd(m_tls.get(), m_fd);
        const HeldBrokenPipes held;
        if (SSL_connect(m_tls.get()) == 1) return Handshake::Completed;
        return errno == EAGAIN ? Handshake::TimedOut : Handshake::Refused;
    }

    std::uint16_t local_port() const
    {
        sockaddr_in local {};
        socklen_t size = sizeof local;
        // NOLINTNEXTLINE: the sockets API takes the generic address type.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    bool write(const std::string& bytes)
    {
        const HeldBrokenPipes held;
        std::size_t sent = 0;
        return SSL_write_ex(m_tls.get(), bytes.data(), bytes.size(), &sent) == 1 && sent == bytes.size();
    }

    // Appends what comes next to `to`; false once the connection ended or the time ran out.
    bool read_more(std::string& to)
    {
        std::array<char, 65536> buffer {};
        std::size_t got = 0;
        if (SSL_read_ex(m_tls.get(), buffer.data(), buffer.size(), &got) != 1) return false;
        to.append(buffer.data(), got);
        return true;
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

// A client over https on a blocking socket: it sends requests as written and reads each answer
// whole (its body by its content-length).
class HttpsClient {
public:
    explicit HttpsClient(std::uint16_t port)
        : m_ready(m_client.shake_hands(port, 20s) == Handshake::Completed)
    {
    }

    bool ready() const { return m_ready; }
    std::uint16_t local_port() const { return m_client.local_port(); }
    bool send(const std::string& bytes) { return m_client.write(bytes); }

    std::optional<test::Response> receive()
    {
        std::size_t head_end = std::string::npos;
        while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!m_client.read_more(m_pending)) return std::nullopt;
        test::Response response;
        const auto head = m_pending.substr(0, head_end);
        m_pending.erase(0, head_end + 4);
        response.status = std::atoi(head.c_str() + head.find(' ') + 1);
        for (auto line = head.find("\r\n"); line != std::string::npos;) {
            const auto next = head.find("\r\n", line + 2);
            const auto text = head.substr(line + 2, next == std::string::npos ? next : next - line - 2);
            const auto colon = text.find(':');
            auto name = text.substr(0, colon);
            std::transform(
                name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            response.headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
            line = next;
        }
        const auto length = std::stoull(
            response.header("content-length").empty() ? "0" : response.header("content-length"));
        while (m_pending.size() < length)
            if (!m_client.read_more(m_pending)) return std::nullopt;
        response.body = m_pending.substr(0, length);
        m_pending.erase(0, length);
        return response;
    }

private:
    TlsClient m_client;
    bool m_ready;
    std::string m_pending;
};

ServeSettings https_defaults()
{
    ServeSettings settings;
    settings.max_bytes = 10'000'000'000;
    return settings;
}

bool holds_pattern(const std::string& body, std::uint64_t first)
{
    static const auto block = make_pattern();
    for (std::size_t i = 0; i < body.size(); ++i)
        if (static_cast<std::byte>(body[i]) != block[(first + i) % pattern_bytes]) return false;
    return true;
}

// An exchange over https, and what its answer must be.
struct HttpsExchange {
    std::string name;
    std::string request;
    // An interim answer that comes first, when the request asks for one.
    std::optional<int> interim;
    std::string after_interim;
    int status;
    std::optional<std::size_t> pattern_bytes;
    std::string body;
};

std::vector<HttpsExchange> https_exchanges()
{
    const std::string upload_body(3'000'000, 'u');
    const std::string upload_start = "POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: 3000000\r\n";
    return {
        { "a small download", "GET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n", {}, {}, 200, 10, {} },
        { "a download of 20 MB", "GET /__down?bytes=20000000 HTTP/1.1\r\nHost: x\r\n\r\n", {}, {}, 200,
            20'000'000, {} },
        { "a range of the virtual file",
            "GET /__down HTTP/1.1\r\nHost: x\r\nrange: bytes=1048570-1048589\r\n\r\n", {}, {}, 206, 20, {} },
        { "an upload", upload_start + "\r\n" + upload_body, {}, {}, 200, {}, "3000000" },
        { "an upload that waits for 100-continue", upload_start + "expect: 100-continue\r\n\r\n", 100,
            upload_body, 200, {}, "3000000" },
        { "a chunked upload",
            "POST /__up HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {},
            {}, 200, {}, "5" },
    };
}

TEST(Tls, EachExchangeIsServedInTurnOnOneConnection)
{
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    test::InProcessServer server(https_defaults(), context);
    ASSERT_TRUE(server.started());
    HttpsClient client(server.port());
    ASSERT_TRUE(client.ready());
    for (const auto& row : https_exchanges()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(client.send(row.request));
        if (row.interim) {
            const auto interim = client.receive();
            ASSERT_TRUE(interim);
            EXPECT_EQ(interim->status, *row.interim);
            ASSERT_TRUE(client.send(row.after_interim));
        }
        const auto response = client.receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        EXPECT_FALSE(response->header("server-timing").empty());
        if (row.pattern_bytes) {
            EXPECT_EQ(response->body.size(), *row.pattern_bytes);
            const std::uint64_t first = row.status == 206 ? 1'048'570 : 0;
            EXPECT_TRUE(holds_pattern(response->body, first));
        } else {
            EXPECT_EQ(response->body, row.body);
        }
    }
}

// The server's ends of the connections to `port`, found among this process's own descriptors (the
// server runs inside the test); only the one whose client is at `client_port`, when given. The
// listening socket has no peer and is never among them.
std::vector<int> server_ends(std::uint16_t port, std::optional<std::uint16_t> client_port = {})
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local {};
        sockaddr_in peer {};
        socklen_t size = sizeof local;
        // NOLINTNEXTLINE: the sockets API takes the generic address type.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || size != sizeof local
            || local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        size = sizeof peer;
        // NOLINTNEXTLINE: as above.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        if (client_port && ntohs(peer.sin_port) != *client_port) continue;
        found.push_back(fd);
    }
    return found;
}

int socket_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    return value;
}

struct SocketCase {
    std::string name;
    bool https;
    std::uint64_t bytes_per_second;
};

// Every option a session sets must be on the TCP socket the client is connected to, or it acts on
// nothing: without TCP_NODELAY there, an answer's last segment waits for the client's delayed
// acknowledgement, and a receive buffer set elsewhere lets an upload run ahead of its pace.
TEST(Tls, TheSessionsSocketOptionsAreOnTheClientsOwnSocket)
{
    const std::vector<SocketCase> rows {
        { "http", false, 0 },
        { "https", true, 0 },
        { "paced http", false, 125'000 },
        { "paced https", true, 125'000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto settings = https_defaults();
        settings.max_bytes_per_second = row.bytes_per_second;
        TlsContext context;
        if (row.https) context = self_signed_context();
        test::InProcessServer server(settings, context);
        ASSERT_TRUE(server.started());
        std::optional<std::uint16_t> client_port;
        std::unique_ptr<HttpsClient> https;
        std::unique_ptr<test::RawConnection> plain_client;
        const std::string request = "GET /__down?bytes=1 HTTP/1.1\r\nHost: x\r\n\r\n";
        if (row.https) {
            https = std::make_unique<HttpsClient>(server.port());
            ASSERT_TRUE(https->ready());
            ASSERT_TRUE(https->send(request));
            ASSERT_TRUE(https->receive());
            client_port = https->local_port();
        } else {
            plain_client = std::make_unique<test::RawConnection>(server.port());
            ASSERT_TRUE(plain_client->send(request));
            ASSERT_TRUE(plain_client->receive());
        }
        const auto ends = server_ends(server.port(), client_port);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(socket_option(ends.front(), IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(socket_option(ends.front(), IPPROTO_TCP, TCP_NOTSENT_LOWAT), 1024 * 1024);
        if (row.bytes_per_second > 0) {
            // The system doubles what it is asked for; no round trip here is as long as a second.
            const auto most = 2 * paced_receive_bytes(row.bytes_per_second, std::chrono::seconds(1));
            EXPECT_LE(static_cast<std::size_t>(socket_option(ends.front(), SOL_SOCKET, SO_RCVBUF)), most);
        }
    }
}

// A client that asks for a large download over https and never reads it: once the body has moved
// nothing for the stall time, the server lets go of the client's connection, not only of what
// serves it.
TEST(Tls, AnUnreadDownloadLetsGoOfItsDescriptorAfterItsStall)
{
    auto settings = https_defaults();
    settings.stall_timeout = 500ms;
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    test::InProcessServer server(settings, context);
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<HttpsClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<HttpsClient>(server.port()));
        ASSERT_TRUE(clients.back()->ready());
        ASSERT_TRUE(clients.back()->send("GET /__down?bytes=1000000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    EXPECT_TRUE(test::poll_until([&] { return server_ends(server.port()).empty(); }));
}

struct OwnAddressCase {
    std::string name;
    std::string request;
};

// With no usable host in the request, the discovery document names the address the client reached.
TEST(Tls, WithoutAHostTheDocumentNamesTheAddressTheClientReached)
{
    const std::vector<OwnAddressCase> rows {
        { "HTTP/1.0 without host", "GET /.well-known/nq HTTP/1.0\r\n\r\n" },
        { "an empty host", "GET /.well-known/nq HTTP/1.1\r\nHost:\r\n\r\n" },
    };
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    test::InProcessServer server(https_defaults(), context);
    ASSERT_TRUE(server.started());
    const auto own = "https://127.0.0.1:" + std::to_string(server.port()) + "/__up";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpsClient client(server.port());
        ASSERT_TRUE(client.ready());
        ASSERT_TRUE(client.send(row.request));
        const auto response = client.receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(response->body.find(own), std::string::npos) << response->body;
    }
}

TEST(Tls, PlainHttpToTheHttpsPortIsAnswered400)
{
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    test::InProcessServer server(https_defaults(), context);
    ASSERT_TRUE(server.started());
    test::RawConnection connection(server.port());
    ASSERT_TRUE(connection.send("GET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto response = connection.receive(false, 20s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(connection.closed_within(20s));
}

// A trusted proxy's PROXY header comes before the TLS hello; the client it names is the one the
// server serves (here: the one address allowed to read the metrics).
TEST(Tls, AProxyHeaderBeforeTheHelloNamesTheClient)
{
    auto context = self_signed_context();
    ASSERT_TRUE(context);
    auto settings = https_defaults();
    settings.trusted_proxies = *AddressRanges::parse("127.0.0.1");
    settings.metrics_from = *AddressRanges::parse("192.0.2.1");
    test::InProcessServer server(settings, context);
    ASSERT_TRUE(server.started());
    for (const auto& [source, status] : { std::pair { "192.0.2.1", "200" }, { "198.51.100.1", "403" } }) {
        SCOPED_TRACE(source);
        TlsClient client;
        ASSERT_EQ(client.shake_hands(
                      server.port(), 20s, std::string("PROXY TCP4 ") + source + " 127.0.0.1 40000 443\r\n"),
            Handshake::Completed);
        ASSERT_TRUE(client.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string answer;
        while (answer.find("\r\n") == std::string::npos && client.read_more(answer)) { }
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + status);
    }
}

struct PairCase {
    std::string name;
    // Makes the files (or what stands at their paths) in the folder given.
    std::function<void(const TempFolder&, const SelfSigned&)> make;
    std::string error;
};

// Each failure says which file is at fault and why; nothing waits for a writer or a pass phrase.
TEST(Tls, AnUnusablePairIsRefusedWithItsReason)
{
    const auto cert = [](const TempFolder& folder) { return folder.file("tls.crt"); };
    const auto key = [](const TempFolder& folder) { return folder.file("tls.key"); };
    const std::vector<PairCase> rows {
        { "an encrypted key",
            [&](const TempFolder& folder, const SelfSigned& pair) {
                write_pem(pair, cert(folder), key(folder), "a pass phrase");
            },
            "is encrypted; the server needs it without a pass phrase" },
        { "a FIFO for the key",
            [&](const TempFolder& folder, const SelfSigned& pair) {
                write_pem(pair, cert(folder), key(folder));
                std::filesystem::remove(key(folder));
                mkfifo(key(folder).c_str(), 0600);
            },
            "tls.key: not a regular file" },
        { "a folder for the certificate",
            [&](const TempFolder& folder, const SelfSigned& pair) {
                write_pem(pair, folder.file("elsewhere.crt"), key(folder));
                std::filesystem::create_directory(cert(folder));
            },
            "tls.crt: not a regular file" },
        { "no key",
            [&](const TempFolder& folder, const SelfSigned& pair) {
                write_pem(pair, cert(folder), key(folder));
                std::filesystem::remove(key(folder));
            },
            "tls.key: No such file or directory" },
    };
    const auto pair = make_self_signed();
    ASSERT_TRUE(pair.key);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TempFolder folder;
        row.make(folder, pair);
        const auto loaded = load_tls_pair(cert(folder), key(folder));
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(row.error), std::string::npos) << loaded.error();
    }
}

// A FIFO put at the certificate's path before a SIGHUP is refused without reading it: the server
// goes on accepting, and a SIGTERM still ends it.
TEST(Tls, ASighupThatFindsAFifoLeavesTheServerServing)
{
    const TempFolder folder;
    const auto pair = make_self_signed();
    const auto cert = folder.file("tls.crt");
    const auto key = folder.file("tls.key");
    ASSERT_TRUE(write_pem(pair, cert, key));
    test::ServerProcess server({ "--tls-cert", cert, "--tls-key", key });
    ASSERT_TRUE(server.started());
    std::filesystem::remove(cert);
    ASSERT_EQ(mkfifo(cert.c_str(), 0600), 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(test::poll_until([&] {
        TlsClient client;
        return client.shake_hands(server.port(), 2s) == Handshake::Completed;
    }));
    EXPECT_EQ(server.terminate(20s), 0);
}

} // namespace
} // namespace brisklane::server
