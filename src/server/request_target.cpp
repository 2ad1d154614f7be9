/*
 * Cuts request text into the values an answer is built from: a target into path, query and
 * authority, a query into a byte count, a range header into a part of a file. The functions share
 * no state and report bad input through the kind in their result. The views in a split target
 * point into the caller's text, which must outlive them.
 */
#include "server/request_target.hpp"

#include "base/http_text.hpp"
#include "server/number_text.hpp"

#include <algorithm>

namespace brisklane::server {

namespace {

// Decimal digits only, nothing else, not even a sign or spaces: a request's numbers are 64 bits.
using Number = NumberText<std::uint64_t>;

} // namespace

Target split_target(std::string_view target)
{
    Target split;
    // Clients speaking to a proxy send the absolute form, and a server must take it as well.
    for (const std::string_view scheme : { "http://", "https://" }) {
        if (target.size() < scheme.size() || !ascii_iequal(target.substr(0, scheme.size()), scheme)) continue;
        const auto rest = target.substr(scheme.size());
        const auto path_at = std::min(rest.find_first_of("/?"), rest.size());
        split.authority = rest.substr(0, path_at);
        split.absolute = true;
        target = rest.substr(path_at);
        if (target.empty() || target.front() == '?') split.path = "/";
        break;
    }
    const auto mark = target.find('?');
    if (split.path.empty()) split.path = target.substr(0, mark);
    if (mark != std::string_view::npos) split.query = target.substr(mark + 1);
    return split;
}

SizeRequest requested_size(std::string_view query, std::uint64_t max_bytes)
{
    constexpr std::string_view name = "bytes=";
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto parameter = query.substr(0, end);
        // The query moves on before the name is checked, so that skipping a parameter cannot loop
        // on it.
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        if (!parameter.starts_with(name)) continue;
        const auto value = read_number<std::uint64_t>(parameter.substr(name.size()));
        if (value.kind == Number::Kind::OutOfRange
            || (value.kind == Number::Kind::Valid && value.value > max_bytes))
            return { SizeRequest::Kind::TooLarge, 0 };
        if (value.kind == Number::Kind::NotANumber) return { SizeRequest::Kind::NotANumber, 0 };
        return { SizeRequest::Kind::Valid, value.value };
    }
    return {};
}

RangeRequest requested_range(std::string_view header, std::uint64_t file_bytes)
{
    constexpr std::string_view unit = "bytes=";
    header = trim_http_space(header);
    if (!header.starts_with(unit)) return {};
    const auto range_set = trim_http_space(header.substr(unit.size()));
    if (range_set.find(',') != std::string_view::npos) return {};
    const auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return {};
    const auto first_text = trim_http_space(range_set.substr(0, dash));
    const auto last_text = trim_http_space(range_set.substr(dash + 1));
    if (first_text.empty()) {
        // A suffix: the last N bytes, or the whole file when it is shorter than N.
        const auto suffix = read_number<std::uint64_t>(last_text);
        if (suffix.kind == Number::Kind::OutOfRange) return { RangeRequest::Kind::Part, 0, file_bytes };
        if (suffix.kind == Number::Kind::NotANumber) return {};
        if (suffix.value == 0 || file_bytes == 0) return { RangeRequest::Kind::Unsatisfiable };
        const auto length = std::min(suffix.value, file_bytes);
        // For 1000 bytes, "bytes=-200" gives first 800 and length 200; "bytes=-5000" gives 0 and
        // 1000.
        return { RangeRequest::Kind::Part, file_bytes - length, length };
    }
    const auto first = read_number<std::uint64_t>(first_text);
    if (first.kind == Number::Kind::OutOfRange) return { RangeRequest::Kind::Unsatisfiable };
    if (first.kind == Number::Kind::NotANumber) return {};
    // An open range runs to the file's end. The zero for an empty file avoids a wrap below zero.
    std::uint64_t last = file_bytes == 0 ? 0 : file_bytes - 1;
    if (!last_text.empty()) {
        // A last byte past any 64-bit number is past the file's end too.
        const auto asked_last = read_number<std::uint64_t>(last_text);
        if (asked_last.kind == Number::Kind::NotANumber) return {};
        if (asked_last.kind == Number::Kind::Valid) {
            // A backward range is malformed, which is settled before the file's end is looked at:
            // "bytes=900-100" of 500 bytes gives Whole, not Unsatisfiable.
            if (asked_last.value < first.value) return {};
            last = std::min(last, asked_last.value);
        }
    }
    if (first.value >= file_bytes) return { RangeRequest::Kind::Unsatisfiable };
    // Here first is at most last, so the length cannot wrap: "bytes=100-199" of 150 bytes ends at
    // 149 and gives 50.
    return { RangeRequest::Kind::Part, first.value, last - first.value + 1 };
}

} // namespace brisklane::server
