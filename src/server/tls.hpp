#pragma once

#include "base/result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace brisklane::server {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// A server context for the certificate chain in `cert_file` and the private key in `key_file`,
// both PEM; the failure names the file at fault and why.
[[nodiscard]] Result<TlsContext> load_tls_pair(const std::string& cert_file, const std::string& key_file);

} // namespace brisklane::server
