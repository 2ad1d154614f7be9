#include "server/start_screen.hpp"

#include "server/listen_addresses.hpp"
#include "server/qr_code.hpp"

#include <algorithm>
#include <array>

namespace brisklane::server {

namespace {

namespace net = boost::asio;

// Between the code and the text beside it, and in front of the code.
constexpr std::size_t indent = 2;
constexpr std::size_t gap = 2;

bool reachable_from_elsewhere(const net::ip::address& address)
{
    return !address.is_loopback() && !(address.is_v6() && address.to_v6().is_link_local());
}

} // namespace

std::optional<std::string> page_url_for_code(const std::vector<net::ip::tcp::endpoint>& bound,
    const std::string& scheme, const std::vector<net::ip::address>& interfaces)
{
    std::vector<net::ip::tcp::endpoint> outward;
    for (const auto& endpoint : bound)
        if (endpoint.address().is_unspecified() || reachable_from_elsewhere(endpoint.address()))
            outward.push_back(endpoint);
    std::vector<net::ip::address> others;
    for (const auto& address : interfaces)
        if (reachable_from_elsewhere(address)) others.push_back(address);
    std::ranges::stable_partition(outward, [](const auto& endpoint) { return endpoint.address().is_v4(); });
    for (const auto& base : base_urls(outward, scheme, others))
        return base + "/";
    return std::nullopt;
}

std::size_t screen_width(const std::string& line)
{
    std::size_t columns = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\x1b') {
            // A colour code: "ESC [ ... m".
            while (at < line.size() && line[at] != 'm')
                ++at;
            continue;
        }
        // Continuation bytes of a UTF-8 character take no column of their own.
        if ((static_cast<unsigned char>(line[at]) & 0xC0U) != 0x80U) ++columns;
    }
    return columns;
}

std::vector<std::string> page_code_block(const std::string& page_url)
{
    const auto code = encode_qr(page_url);
    if (!code) return {};
    const auto drawn = draw_qr(*code);
    const std::string margin(indent, ' ');
    const std::string text_margin(gap, ' ');
    const std::array<std::string, 3> beside { "To test from a phone or tablet, open",
        "the page with its camera, or browse to", page_url };
    const std::size_t code_columns = indent + code->width + 2 * qr_quiet_modules;
    const std::size_t widest = std::ranges::max(beside, {}, &std::string::size).size();
    std::vector<std::string> lines;
    if (code_columns + gap + widest > screen_columns) {
        // A long URL (an IPv6 address) makes a large code: the words go above it instead, where
        // the code leaves the room.
        if (drawn.size() + 2 > screen_code_rows) return {};
        lines.push_back(margin + "To test from a phone or tablet, open the page with its camera:");
        lines.push_back(margin + page_url);
        for (const auto& line : drawn)
            lines.push_back(margin + line);
        return lines;
    }
    if (drawn.size() > screen_code_rows) return {};
    // The text beside the code's middle, where the eye goes from the code.
    const std::size_t first_text = drawn.size() > beside.size() ? (drawn.size() - beside.size()) / 2 : 0;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        std::string line = margin + drawn[i];
        if (i >= first_text && i - first_text < beside.size()) line += text_margin + beside[i - first_text];
        lines.push_back(line);
    }
    return lines;
}

} // namespace brisklane::server
