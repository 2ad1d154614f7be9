/*
 * Rewrites a download URL for each request by splitting off the query, filtering its parameters
 * and appending new ones. The size test and the rewriting share the same splitting helpers, so
 * they agree on what counts as a parameter.
 */
#include "engine/run/request_url.hpp"

#include "engine/http/random.hpp"

#include <utility>

namespace brisklane::engine {

namespace {

// The path part before the first "?" and the query after it (empty without a "?").
std::pair<std::string_view, std::string_view> split_query(std::string_view url)
{
    const std::size_t mark = url.find('?');
    if (mark == std::string_view::npos) return { url, {} };
    return { url.substr(0, mark), url.substr(mark + 1) };
}

// Visits empty pieces too: "a&&b" yields "a", "" and "b", and an empty query yields one empty
// piece, so visitors must cope with those.
template<class Visit>
void for_each_parameter(std::string_view query, Visit visit)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find('&', start);
        visit(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) return;
        start = amp + 1;
    }
}

} // namespace

bool url_selects_size(std::string_view url)
{
    const auto [path, query] = split_query(url);
    if (path.ends_with("/__down")) return true;
    bool found = false;
    for_each_parameter(query, [&found](std::string_view parameter) {
        if (parameter.starts_with("bytes=")) found = true;
    });
    return found;
}

std::string build_request_url(std::string_view url, std::uint64_t size)
{
    return build_request_url(url, size, random_u64());
}

// With size 500 and cache-buster 42, "/f?a=1&&cb=7" becomes "/f?a=1&cb=42", and
// "/__down?bytes=9&a=1" becomes "/__down?a=1&bytes=500&cb=42". Kept parameters stay in order, each
// followed by "&", so the final "cb=" needs no separator check.
std::string build_request_url(std::string_view url, std::uint64_t size, std::uint64_t cache_buster)
{
    const auto [path, query] = split_query(url);
    std::string result(path);
    result += '?';
    for_each_parameter(query, [&result](std::string_view parameter) {
        if (parameter.empty() || parameter.starts_with("bytes=") || parameter.starts_with("cb=")) return;
        result += parameter;
        result += '&';
    });
    // Asks the original URL, because the result has already lost the old "bytes=" that may be the
    // sole sign of a selectable size.
    if (url_selects_size(url)) {
        result += "bytes=";
        result += std::to_string(size);
        result += '&';
    }
    result += "cb=";
    result += std::to_string(cache_buster);
    return result;
}

} // namespace brisklane::engine
