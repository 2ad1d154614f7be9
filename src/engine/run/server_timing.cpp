#include "engine/run/server_timing.hpp"

#include "base/http_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace brisklane::engine {

namespace {

constexpr double least_processing_ms = 0.01;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// For a well-formed plain decimal: whether its first non-zero digit stands for 10^k with k > 0.
bool leading_exponent_is_positive(std::string_view text)
{
    const std::size_t exponent_at = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long lead = 0;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        lead = i < point ? static_cast<long long>(point - i) - 1 : -static_cast<long long>(i - point);
        break;
    }
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = text.substr(exponent_at + 1);
        const bool minus = digits.starts_with('-');
        if (minus || digits.starts_with('+')) digits.remove_prefix(1);
        // Any exponent this large already settles the answer; stop before it overflows.
        for (const char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (minus) exponent = -exponent;
    }
    return lead + exponent > 0;
}

// A decimal number in the plain form: an optional sign, digits with an optional point (at least
// one digit in all), an optional exponent; or the words inf, infinity and nan in any case.
// from_chars alone would also take forms such as "nan(1)", which no server means as a number.
std::optional<double> parse_decimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (ascii_iequal(text, "nan")) return std::nan("");

    std::size_t at = 0;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
        ++digits;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
            ++digits;
        }
    }
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_start = at;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        if (at == exponent_start) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Past the largest double or below the smallest: which one decides the decimal exponent
        // of the leading significant digit, as an ordinary parse would round to infinity or zero.
        value = leading_exponent_is_positive(text) ? HUGE_VAL : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

struct Entry {
    std::string name;
    double value_ms;
};

std::optional<Entry> parse_entry(std::string_view entry)
{
    std::size_t cut = entry.find(';');
    std::string name(trim_http_space(entry.substr(0, cut)));
    std::ranges::transform(name, name.begin(), ascii_lower);
    while (cut != std::string_view::npos) {
        const std::size_t start = cut + 1;
        cut = entry.find(';', start);
        const std::string_view piece = trim_http_space(
            entry.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (!piece.starts_with("dur=")) continue;
        // Only the first "dur=" counts; when it does not parse the entry says nothing.
        const auto value = parse_decimal(piece.substr(4));
        if (!value) return std::nullopt;
        return Entry { std::move(name), *value };
    }
    return std::nullopt;
}

} // namespace

std::optional<Span> parse_server_timing(std::string_view value)
{
    if (!is_printable_field(value)) return std::nullopt;

    std::vector<Entry> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string_view text
            = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto entry = parse_entry(text)) entries.push_back(std::move(*entry));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (entries.empty()) return std::nullopt;

    const auto total = std::ranges::find_if(
        entries, [](const Entry& e) { return e.name == "cfreqdur" || e.name == "cfrequestduration"; });
    double ms = -0.0;
    if (total != entries.end()) {
        ms = total->value_ms;
    } else {
        for (const Entry& e : entries)
            if (e.name.starts_with("cfspeed")) ms += e.value_ms;
    }
    if (!(ms > least_processing_ms) || !std::isfinite(ms)) return std::nullopt;
    // seconds_to_span saturates, so an absurd report becomes the largest span, never a crash.
    return seconds_to_span(ms / 1000.0);
}

std::optional<Span> server_processing_time(const Response& response)
{
    const auto value = response.header("server-timing");
    if (!value) return std::nullopt;
    return parse_server_timing(*value);
}

} // namespace brisklane::engine
