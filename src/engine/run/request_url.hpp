#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisklane::engine {

// Whether the URL itself tells the server how many bytes to send: its path ends in "/__down" or
// its query has a parameter that begins with "bytes=".
[[nodiscard]] bool url_selects_size(std::string_view url);

// The URL of one request for `size` bytes: the query keeps its other parameters, loses empty ones
// and any old "bytes=" and "cb=", gains "bytes=<size>" when the URL selects the size, and always
// ends with "cb=" and a fresh random number so that no cache answers for the server.
[[nodiscard]] std::string build_request_url(std::string_view url, std::uint64_t size);

// The same with a given cache-buster.
[[nodiscard]] std::string build_request_url(
    std::string_view url, std::uint64_t size, std::uint64_t cache_buster);

} // namespace brisklane::engine
