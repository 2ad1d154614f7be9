#include "server/request_target.hpp"

#include "base/http_text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace brisklane::server {

namespace {

// A whole text of decimal digits; nothing else, not even a sign or spaces.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool& overflow)
{
    overflow = false;
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        overflow = true;
        return std::nullopt;
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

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
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        if (!parameter.starts_with(name)) continue;
        bool overflow = false;
        const auto value = parse_decimal(parameter.substr(name.size()), overflow);
        if (overflow || (value && *value > max_bytes)) return { SizeRequest::Kind::TooLarge, 0 };
        if (!value) return { SizeRequest::Kind::NotANumber, 0 };
        return { SizeRequest::Kind::Valid, *value };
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
    bool overflow = false;

    if (first_text.empty()) {
        // A suffix: the last N bytes, or the whole file when it is shorter than N.
        const auto suffix = parse_decimal(last_text, overflow);
        if (overflow) return { RangeRequest::Kind::Part, 0, file_bytes };
        if (!suffix) return {};
        if (*suffix == 0 || file_bytes == 0) return { RangeRequest::Kind::Unsatisfiable };
        const auto length = std::min(*suffix, file_bytes);
        return { RangeRequest::Kind::Part, file_bytes - length, length };
    }
    const auto first = parse_decimal(first_text, overflow);
    if (overflow) return { RangeRequest::Kind::Unsatisfiable };
    if (!first) return {};
    std::uint64_t last = file_bytes == 0 ? 0 : file_bytes - 1;
    if (!last_text.empty()) {
        const auto asked_last = parse_decimal(last_text, overflow);
        if (!overflow) {
            if (!asked_last || *asked_last < *first) return {};
            last = std::min(last, *asked_last);
        }
    }
    if (*first >= file_bytes) return { RangeRequest::Kind::Unsatisfiable };
    return { RangeRequest::Kind::Part, *first, last - *first + 1 };
}

} // namespace brisklane::server
