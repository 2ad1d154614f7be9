#include "server/tls.hpp"

#include "platform/regular_file.hpp"

#include <openssl/ssl.h>

namespace brisklane::server {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

// Far above any certificate chain or key.
constexpr std::size_t most_pem_bytes = 1024 * 1024;

Result<std::string> read_pem(const std::string& file, const char* what)
{
    auto text = platform::read_regular_file(file, most_pem_bytes);
    if (!text) return fail("cannot read the TLS " + std::string(what) + " " + file + ": " + text.error());
    return text;
}

} // namespace

Result<TlsContext> load_tls_pair(const std::string& cert_file, const std::string& key_file)
{
    const auto cert_text = read_pem(cert_file, "certificate");
    if (!cert_text) return fail(cert_text.error());
    const auto key_text = read_pem(key_file, "key");
    if (!key_text) return fail(key_text.error());
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Resumption goes by tickets the client keeps; a cache of every session on our side would
    // only grow with the connections.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
    boost::system::error_code error;
    context->use_certificate_chain(net::buffer(*cert_text), error);
    if (error) return fail(cert_file + " holds no PEM certificate: " + error.message());
    // Without a callback of ours OpenSSL asks for the pass phrase of an encrypted key on the
    // terminal, at start and at every reload, where nobody may be to answer; ours gives none.
    auto asked = std::make_shared<bool>(false);
    context->set_password_callback([asked](std::size_t, ssl::context::password_purpose) {
        *asked = true;
        return std::string();
    });
    // OpenSSL checks the key against the certificate as it takes it, so a key of another pair
    // fails here.
    context->use_private_key(net::buffer(*key_text), ssl::context::pem, error);
    if (*asked)
        return fail("the key in " + key_file + " is encrypted; the server needs it without a pass phrase");
    if (error) {
        if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH)
            return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
        return fail(key_file + " holds no PEM private key: " + error.message());
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        return fail("the key in " + key_file + " does not belong to the certificate in " + cert_file);
    return context;
}

} // namespace brisklane::server
