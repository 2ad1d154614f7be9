#pragma once

#include "base/result.hpp"
#include "server/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace brisklane::server {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// A server context for the certificate chain in `cert_file` and the private key in `key_file`,
// both PEM; the failure names the file at fault and why.
[[nodiscard]] Result<TlsContext> load_tls_pair(const std::string& cert_file, const std::string& key_file);

// Serves one accepted connection over TLS with `context`, which it keeps for its whole life. The
// requests go to an ordinary session on one end of a local socket pair, while this side moves the
// bytes between the TLS stream and the other end: the session's tricks with the kernel's queues
// and sendfile stay as they are, at the cost of one copy through the pair. `slot` holds a place:
// a connection beyond the cap never comes this far.
void start_tls_session(boost::asio::ip::tcp::socket socket, TlsContext context, const ServeSettings& settings,
    ConnectionSlot slot);

} // namespace brisklane::server
