#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace brisklane::server {

// A set of networks given as CIDR blocks ("10.0.0.0/8", "2001:db8::/32", or a bare address for
// itself alone). IPv4 blocks also match the same addresses as IPv4-mapped IPv6 ones, which is how
// a dual-stack socket names an IPv4 peer.
class AddressRanges {
public:
    // Reads blocks separated by commas or spaces; none when one of them is not a block.
    [[nodiscard]] static std::optional<AddressRanges> parse(std::string_view text);

    [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
    [[nodiscard]] bool empty() const { return m_blocks.empty(); }

private:
    // Every block in IPv6 form, an IPv4 one mapped, with its prefix counted in those 128 bits.
    struct Block {
        std::array<unsigned char, 16> network {};
        unsigned prefix_bits = 0;
    };

    std::vector<Block> m_blocks;
};

} // namespace brisklane::server
