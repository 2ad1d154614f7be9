#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "engine/http/http_client.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brisklane::engine {

// The URLs a server names for a responsiveness test under load.
struct DiscoveryUrls {
    std::string large_download_url;
    std::string small_download_url;
    std::string upload_url;
};

// Reads a server's discovery document: a JSON object of version 1 whose "urls" object names each
// of the three URLs exactly once, every one an http:// or https:// URL, all on one host. Other
// fields are left for later versions to give meaning to. A document that breaks any of this fails
// with a text that says what is wrong; a key or a host it quotes there shows as printable ASCII and
// is cut short when long.
[[nodiscard]] Result<DiscoveryUrls> parse_discovery_document(std::string_view text);

// A document this long is no discovery document; reading stops there.
inline constexpr std::size_t max_discovery_document_bytes = 65'536;

// GETs the discovery document at `url` and reads it. A failed transfer is "Discovery document
// failed: ..." as any transfer words it; "Cancelled" passes up unchanged.
[[nodiscard]] Result<DiscoveryUrls> fetch_discovery_document(
    HttpClient& client, std::string_view url, const CancelFlag& cancel);

} // namespace brisklane::engine
