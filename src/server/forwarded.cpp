/*
 * Works out a client's address behind proxies, from a PROXY protocol header at the start of the
 * bytes or from a forwarded-for list. read_proxy_header picks the text or the binary form by its
 * signature and hands over to read_v1 or read_v2. NeedMore carries the total length wanted, not
 * the number missing, and no state is kept between calls, so the next try needs the same bytes
 * from their start with more added. forwarded_client walks its list from the nearest hop outwards
 * for as long as the hop reached is trusted.
 */
#include "server/forwarded.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace brisklane::server {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view v1_signature = "PROXY ";
// The explicit length keeps the view from ending at the zero byte inside the signature.
constexpr std::string_view v2_signature { "\r\n\r\n\0\r\nQUIT\n", 12 };
constexpr std::size_t v2_ipv4_bytes = 12; // two addresses and two ports
constexpr std::size_t v2_ipv6_bytes = 36;

ProxyHeader header(ProxyHeader::Kind kind, std::size_t length = 0, std::optional<ip::address> source = {})
{
    return { kind, length, std::move(source) };
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<ip::address> address_of(std::string_view text, bool v6)
{
    boost::system::error_code error;
    const auto address = ip::make_address(std::string(text), error);
    if (error || address.is_v6() != v6) return std::nullopt;
    return address;
}

// The whole text must be digits without a spare leading zero: "0" and "443" pass, "0443", "65536"
// and "80x" do not.
bool valid_port(std::string_view text)
{
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && port <= 65535
        && !(text.size() > 1 && text.front() == '0');
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", or "PROXY UNKNOWN ...".
ProxyHeader read_v1(std::string_view bytes)
{
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) {
        // A line end found later would lie beyond the limit, so waiting for more could not help.
        if (bytes.size() >= proxy_v1_most_bytes) return header(ProxyHeader::Kind::Invalid);
        // The line's length is unknown until its end arrives, so just one byte more is asked for.
        return header(ProxyHeader::Kind::NeedMore, bytes.size() + 1);
    }
    if (end + 2 > proxy_v1_most_bytes) return header(ProxyHeader::Kind::Invalid);
    std::array<std::string_view, 6> words {};
    std::size_t count = 0;
    // Counting runs one past the six words so that a seventh is noticed and refused, while `words`
    // is not written beyond its end. In a TCP line, a doubled space gives an empty word, which the
    // checks below refuse.
    for (auto line = bytes.substr(0, end); !line.empty() && count <= words.size();) {
        const auto space = line.find(' ');
        if (count < words.size()) words[count] = line.substr(0, space);
        ++count;
        line = space == std::string_view::npos ? std::string_view {} : line.substr(space + 1);
    }
    const std::size_t length = end + 2;
    // Whatever follows UNKNOWN is not examined, but it counts in the length.
    if (count >= 2 && words[1] == "UNKNOWN") return header(ProxyHeader::Kind::Local, length);
    if (count != words.size() || (words[1] != "TCP4" && words[1] != "TCP6"))
        return header(ProxyHeader::Kind::Invalid);
    const bool v6 = words[1] == "TCP6";
    auto source = address_of(words[2], v6);
    if (!source || !address_of(words[3], v6) || !valid_port(words[4]) || !valid_port(words[5]))
        return header(ProxyHeader::Kind::Invalid);
    return header(ProxyHeader::Kind::Client, length, source);
}

ProxyHeader read_v2(std::string_view bytes)
{
    if (bytes.size() < proxy_v2_fixed_bytes) return header(ProxyHeader::Kind::NeedMore, proxy_v2_fixed_bytes);
    const auto version_command = static_cast<unsigned char>(bytes[12]);
    const auto family = static_cast<unsigned char>(bytes[13]);
    // The length is big-endian: 0x01 0x2c gives 300, to which the fixed part is added.
    const auto address_bytes = static_cast<std::size_t>(
        static_cast<unsigned char>(bytes[14]) << 8 | static_cast<unsigned char>(bytes[15]));
    const std::size_t length = proxy_v2_fixed_bytes + address_bytes;
    // Checked before waiting for the address part, so a malformed header is refused at once.
    if ((version_command >> 4) != 2 || (version_command & 0x0f) > 1)
        return header(ProxyHeader::Kind::Invalid);
    if (bytes.size() < length) return header(ProxyHeader::Kind::NeedMore, length);
    // LOCAL: the proxy speaks for itself, as its health checks do.
    if ((version_command & 0x0f) == 0) return header(ProxyHeader::Kind::Local, length);
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + proxy_v2_fixed_bytes;
    switch (family >> 4) {
    // Only the high four bits choose the case, so 0x11 and 0x12 both land here.
    case 1: {
        // A longer address part is accepted: what follows the addresses is covered by `length` and
        // otherwise ignored.
        if (address_bytes < v2_ipv4_bytes) return header(ProxyHeader::Kind::Invalid);
        ip::address_v4::bytes_type source {};
        std::copy(at, at + source.size(), source.begin());
        return header(ProxyHeader::Kind::Client, length, ip::address(ip::address_v4(source)));
    }
    case 2: {
        if (address_bytes < v2_ipv6_bytes) return header(ProxyHeader::Kind::Invalid);
        ip::address_v6::bytes_type source {};
        std::copy(at, at + source.size(), source.begin());
        return header(ProxyHeader::Kind::Client, length, ip::address(ip::address_v6(source)));
    }
    default:
        // A UNIX socket or an unspecified family: nothing to take the client's address from.
        return header(ProxyHeader::Kind::Local, length);
    }
}

// Whether `bytes` are all a beginning of `signature`.
bool may_begin(std::string_view bytes, std::string_view signature)
{
    const auto shared = std::min(bytes.size(), signature.size());
    return bytes.substr(0, shared) == signature.substr(0, shared);
}

} // namespace

ProxyHeader read_proxy_header(std::string_view bytes)
{
    if (bytes.empty()) return header(ProxyHeader::Kind::NeedMore, 1);
    // A short beginning matches too: "PRO" gets here and asks for six bytes in total. The
    // signatures differ in their first byte, so no input fits both.
    if (may_begin(bytes, v1_signature)) {
        if (bytes.size() < v1_signature.size())
            return header(ProxyHeader::Kind::NeedMore, v1_signature.size());
        return read_v1(bytes);
    }
    if (may_begin(bytes, v2_signature)) {
        if (bytes.size() < v2_signature.size())
            return header(ProxyHeader::Kind::NeedMore, v2_signature.size());
        return read_v2(bytes);
    }
    return {};
}

ip::address forwarded_client(
    const ip::address& peer, std::string_view forwarded_for, const AddressRanges& trusted)
{
    auto client = peer;
    while (trusted.contains(client) && !forwarded_for.empty()) {
        const auto comma = forwarded_for.rfind(',');
        const auto entry
            = trimmed(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for
            = comma == std::string_view::npos ? std::string_view {} : forwarded_for.substr(0, comma);
        boost::system::error_code error;
        const auto address = ip::make_address(std::string(entry), error);
        // An empty or unreadable entry ends the walk, and the last hop that could be read is the
        // answer.
        if (error) break;
        client = address.is_v6() && address.to_v6().is_v4_mapped()
            ? ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()))
            : address;
    }
    return client;
}

} // namespace brisklane::server
