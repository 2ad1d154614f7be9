// --cacert against the real server with a certificate of an authority the test makes, and what a
// failed https run says about why.

#include "base/c_deleter.hpp"
#include "support/program_run.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace brisklane::cli {
namespace {

using Key = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, CDeleter<X509_free>>;

// Builds one extension from OpenSSL's configuration text, such as "critical,CA:TRUE", and appends
// it to the certificate. It returns false when the text does not parse or the extension cannot be
// added. For a self-signed certificate, issuer and certificate are the same object.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
    // worked.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` as `issuer` (itself when none).
Certificate make_certificate(
    EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority, long serial)
{
    Certificate certificate(X509_new());
    if (!certificate) return {};
    // The version field counts from zero: 2 stands for X.509 version 3, the first that can carry
    // extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Validity starts a minute in the past, so the certificate is already valid when the program
    // checks it moments later, and ends a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24L * 3600);
    X509_set_pubkey(certificate.get(), key);
    auto* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Without an issuer the certificate signs itself. Its subject name has to be set by now,
    // because the next line copies the signer's subject into the issuer field.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    // An authority needs the CA flag and the right to sign certificates. The server certificate
    // instead lists the address and the name it may be reached by, since clients compare the host
    // of the URL with this list.
    const bool extended = authority
        ? add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE")
            && add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
        : add_extension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, so 0 means failure.
    if (!extended || X509_sign(certificate.get(), issuer_key, EVP_sha256()) == 0) return {};
    return certificate;
}

// Writes the certificate when there is one, and otherwise the private key without a passphrase.
// Callers pass null for the one they do not want written.
bool write_pem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    bool written = certificate != nullptr
        ? PEM_write_X509(file, certificate) == 1
        : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even after a failed write. Buffered data may
    // reach the disk only here, so a failing close counts as a failed write too.
    written = std::fclose(file) == 0 && written;
    return written;
}

// A test authority, a server certificate it signed for 127.0.0.1, and a second authority that
// signed nothing here, as PEM files in a folder of their own, removed at the end.
class TestAuthority {
public:
    // Any step that fails returns early and leaves m_ready false, which the tests assert on before
    // they use the files. The folder is stored as soon as it exists, so the destructor removes it
    // after a partial setup as well.
    TestAuthority()
    {
        // mkdtemp replaces the six X characters in place, which is why it gets the string's own
        // writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "brisklane-ca-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        m_folder = pattern;
        const Key authority_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        const Key other_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        const Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!authority_key || !other_key || !server_key) return;
        const auto authority
            = make_certificate(authority_key.get(), "Test authority", nullptr, authority_key.get(), true, 1);
        const auto other
            = make_certificate(other_key.get(), "Other authority", nullptr, other_key.get(), true, 2);
        if (!authority || !other) return;
        const auto server
            = make_certificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(), false, 3);
        // The chain stops at the first file that cannot be written, so m_ready means that all four
        // are there.
        m_ready = server && write_pem(authority_file(), authority.get(), nullptr)
            && write_pem(other_authority_file(), other.get(), nullptr)
            && write_pem(certificate_file(), server.get(), nullptr)
            && write_pem(key_file(), nullptr, server_key.get());
    }
    // A copy would delete the folder while the first object still hands out paths in it.
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;
    ~TestAuthority()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
    }

    bool ready() const { return m_ready; }
    std::string authority_file() const { return m_folder / "authority.pem"; }
    std::string other_authority_file() const { return m_folder / "other.pem"; }
    std::string certificate_file() const { return m_folder / "server.pem"; }
    std::string key_file() const { return m_folder / "server.key"; }

private:
    std::filesystem::path m_folder;
    bool m_ready = false;
};

// A TCP socket on 127.0.0.1 that the system picked a port for, held for the life of the object:
// bound and not listening, a connection to it is refused; listening and never read, a connection
// is accepted by the system and then hears nothing.
class HeldPort {
public:
    explicit HeldPort(bool listening)
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        // The port in the address is zero, so bind lets the system choose one and getsockname
        // reads the choice back. If any step fails, m_port stays 0 and ready() is false.
        if (m_fd < 0 || bind(m_fd, generic, sizeof address) != 0 || (listening && listen(m_fd, 8) != 0)
            || getsockname(m_fd, generic, &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort()
    {
        if (m_fd >= 0) close(m_fd);
    }
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    bool ready() const { return m_port != 0; }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

// Arguments shared by the runs here. Loaded probes are turned off, since the cases look at the
// connection and the certificate.
std::vector<std::string> endpoints(const std::string& download, const std::string& upload)
{
    return { "--download-url", download, "--upload-url", upload, "--duration", "5", "--no-loaded-latency" };
}

TEST(CliCacert, RunsAgainstAPrivateServerAndSaysWhyAnHttpsRunFailed)
{
    const TestAuthority authority;
    ASSERT_TRUE(authority.ready());
    const test::ServerProcess server(
        { "--tls-cert", authority.certificate_file(), "--tls-key", authority.key_file() });
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.url("/").rfind("https://", 0), 0U) << server.url("/");
    const HeldPort refusing(false);
    const HeldPort silent(true);
    ASSERT_TRUE(refusing.ready() && silent.ready());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string cause; // the second line of the failure, empty for none
    };
    const auto real = endpoints(server.url("/__down"), server.url("/__up"));
    // Takes its first list by value, so `real` stays unchanged for the next case.
    const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The first three cases use one server and differ only in whom the program trusts, so the
    // certificate decides them. The last two pass a readable authority file, which leaves the
    // connection itself as the cause.
    const std::vector<Case> cases {
        { "the test authority", with(real, { "--cacert", authority.authority_file() }), 0, "" },
        { "the system's authorities", real, 1, "Cause: the server's certificate is not trusted" },
        { "another authority", with(real, { "--cacert", authority.other_authority_file() }), 1,
            "Cause: the server's certificate is not trusted" },
        { "refused",
            with(endpoints(refusing.url("/__down"), refusing.url("/__up")),
                { "--cacert", authority.authority_file() }),
            1, "Cause: the server refused the connection" },
        { "no answer",
            with(endpoints(silent.url("/__down"), silent.url("/__up")),
                { "--cacert", authority.authority_file() }),
            1, "Cause: the server did not answer in time (timed out)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = test::run_program(BRISKLANE_CLI_PATH, c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // A run that succeeds has no cause to compare; the upload line shows that it got through
        // both directions.
        if (c.cause.empty()) {
            EXPECT_NE(run.out.find("Upload:"), std::string::npos) << run.out;
            continue;
        }
        // The failure's own words first, the cause on the line under them.
        EXPECT_EQ(run.err.rfind(
                      "Error: Latency check failed: error sending request for url (https://127.0.0.1:", 0),
            0U)
            << run.err;
        // The closing bracket ends the failure's line after the URL. Matching the end of the text
        // also proves that nothing follows the cause.
        EXPECT_TRUE(run.err.ends_with(")\n" + c.cause + "\n")) << run.err;
    }
}

// A name that resolves nowhere, looked up in a network namespace of the test's own with no way
// out, so that the lookup sends nothing beyond it.
TEST(CliCacert, SaysWhenTheHostNameWasNotFound)
{
    // A trial run of `true` tells whether this machine lets an ordinary user create the
    // namespaces.
    if (system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no user and network namespaces here";
    const auto run = test::run_program("/usr/bin/unshare",
        { "-rn", BRISKLANE_CLI_PATH, "--download-url", "https://brisklane-test.invalid/__down",
            "--upload-url", "https://brisklane-test.invalid/__up" });
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with(")\nCause: the host name was not found\n")) << run.err;
}

TEST(CliCacert, AFileWithoutACertificateIsABadArgument)
{
    const TestAuthority authority;
    ASSERT_TRUE(authority.ready());
    struct Case {
        const char* name;
        std::string file;
        std::string says;
    };
    // The key file exists and is valid PEM, so the two cases tell a file that cannot be opened
    // from one that opens and holds no certificate.
    const std::vector<Case> cases {
        { "missing", authority.key_file() + ".none", ": the file cannot be read" },
        { "a key, no certificate", authority.key_file(), ": no PEM certificate in the file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = test::run_program(BRISKLANE_CLI_PATH,
            { "--download-url", "https://127.0.0.1:9/d", "--upload-url", "https://127.0.0.1:9/u", "--cacert",
                c.file });
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find("--cacert " + c.file + c.says), std::string::npos) << run.err;
    }
}

} // namespace
} // namespace brisklane::cli
