#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisklane::server {

// Where a client that measures responsiveness under load asks this server for its URLs.
inline constexpr std::string_view discovery_path = "/.well-known/nq";

// The discovery document for a server reached as `scheme`://`host` (a plain host name or address with an
// optional port, nothing that needs escaping in JSON): the largest download `max_bytes` allows as
// the load, a one-byte download for the probes, and the upload path.
std::string discovery_document(std::string_view scheme, std::string_view host, std::uint64_t max_bytes);

} // namespace brisklane::server
