#include "engine/run/request_url.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using brisklane::engine::build_request_url;
    using brisklane::engine::url_selects_size;
    if (size < 16) return 0;
    std::uint64_t request_size = 0;
    std::uint64_t cache_buster = 0;
    std::memcpy(&request_size, data, 8);
    std::memcpy(&cache_buster, data + 8, 8);
    const std::string_view url(reinterpret_cast<const char*>(data + 16), size - 16);

    const std::string built = build_request_url(url, request_size, cache_buster);
    // The result keeps the path part, selects the size exactly when the input did, ends with the
    // cache-buster, and building it again changes nothing.
    const std::string_view path = url.substr(0, url.find('?'));
    if (!std::string_view(built).starts_with(path) || built[path.size()] != '?') std::abort();
    if (url_selects_size(built) != url_selects_size(url)) std::abort();
    if (!built.ends_with("cb=" + std::to_string(cache_buster))) std::abort();
    if (build_request_url(built, request_size, cache_buster) != built) std::abort();
    return 0;
}
