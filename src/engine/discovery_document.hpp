#pragma once

#include "engine/result.hpp"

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
// with a text that says what is wrong.
[[nodiscard]] Result<DiscoveryUrls> parse_discovery_document(std::string_view text);

} // namespace brisklane::engine
