#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {

// The width of the terminal the start-up screen is laid out for; no line of it is longer.
inline constexpr std::size_t screen_columns = 80;

// The rows of a 24-row terminal that the code's block may take: the rest hold the heading and one
// pair of URLs above it.
inline constexpr std::size_t screen_code_rows = 21;

// The page's URL to draw as a QR code: on the first address another device can reach (IPv4 first,
// as a phone on the same network most likely has it), never a loopback one, which only this
// machine can reach; none when the server listens on none other.
[[nodiscard]] std::optional<std::string> page_url_for_code(
    const std::vector<boost::asio::ip::tcp::endpoint>& bound, const std::string& scheme,
    const std::vector<boost::asio::ip::address>& interfaces);

// The page's code with the URL beside it, as terminal lines of at most `screen_columns` characters:
// the code's lines, and to their right what to do with it and the URL. Where the URL would reach
// past the last column beside the code, it stands on the line above it instead. None when the
// URL cannot be encoded or its code would take more than `screen_code_rows` (a long IPv6 URL:
// the list above names it all the same).
[[nodiscard]] std::vector<std::string> page_code_block(const std::string& page_url);

// The columns a line of the screen takes: each UTF-8 character one, colour codes none.
[[nodiscard]] std::size_t screen_width(const std::string& line);

} // namespace brisklane::server
