/*
 * Turns a list of CIDR blocks into 16-byte networks with prefix lengths and tests addresses
 * against them. Parsing and lookup put addresses into the same IPv6 form, so one prefix comparison
 * serves both families. One bad item rejects the whole list.
 */
#include "server/address_ranges.hpp"

#include <charconv>

namespace brisklane::server {

namespace {

namespace ip = boost::asio::ip;

std::array<unsigned char, 16> mapped_bytes(const ip::address& address)
{
    if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

bool same_prefix(
    const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned bits)
{
    std::size_t at = 0;
    for (; bits >= 8; bits -= 8, ++at)
        if (a[at] != b[at]) return false;
    // With 128 bits `at` is now 16, past the end, so this return must come before the last byte is
    // read.
    if (bits == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    return (a[at] & mask) == (b[at] & mask);
}

} // namespace

std::optional<AddressRanges> AddressRanges::parse(std::string_view text)
{
    AddressRanges ranges;
    while (!text.empty()) {
        const auto end = text.find_first_of(", ");
        const auto item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        // Two separators in a row, as in "a, b", leave an empty item between them.
        if (item.empty()) continue;
        const auto slash = item.find('/');
        boost::system::error_code error;
        const auto address = ip::make_address(std::string(item.substr(0, slash)), error);
        if (error) return std::nullopt;
        // A scope names an interface of this machine, which a block of addresses cannot.
        if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
        const unsigned most = address.is_v4() ? 32 : 128;
        unsigned bits = most;
        if (slash != std::string_view::npos) {
            const auto digits = item.substr(slash + 1);
            const auto [stop, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            if (digits.empty() || failure != std::errc() || stop != digits.data() + digits.size()
                || bits > most)
                return std::nullopt;
        }
        // Host bits after the prefix are kept, as the comparison ignores them.
        ranges.m_blocks.push_back({ mapped_bytes(address), bits + (address.is_v4() ? 96 : 0) });
    }
    return ranges;
}

bool AddressRanges::contains(const ip::address& address) const
{
    if (m_blocks.empty()) return false;
    const auto bytes = mapped_bytes(address);
    for (const auto& block : m_blocks)
        if (same_prefix(block.network, bytes, block.prefix_bits)) return true;
    return false;
}

} // namespace brisklane::server
