#include "server/discovery.hpp"

#include <algorithm>

namespace brisklane::server {

std::string discovery_document(std::string_view scheme, std::string_view host, std::uint64_t max_bytes)
{
    const std::string base = std::string(scheme) + "://" + std::string(host);
    // A server that allows no bytes at all still names a small object it can answer.
    const auto small_bytes = std::min<std::uint64_t>(1, max_bytes);
    return R"({"version":1,"urls":{"large_download_url":")" + base
        + "/__down?bytes=" + std::to_string(max_bytes) + R"(","small_download_url":")" + base
        + "/__down?bytes=" + std::to_string(small_bytes) + R"(","upload_url":")" + base + R"(/__up"}})";
}

} // namespace brisklane::server
