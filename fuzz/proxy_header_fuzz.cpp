#include "server/address_ranges.hpp"
#include "server/forwarded.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// The first bytes of a trusted proxy's connection, and the same bytes as an X-Forwarded-For list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using brisklane::server::ProxyHeader;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto header = brisklane::server::read_proxy_header(bytes);
    switch (header.kind) {
    case ProxyHeader::Kind::Client:
    case ProxyHeader::Kind::Local:
        // A whole header is taken out of the socket: it must lie within what was read.
        if (header.length == 0 || header.length > size) std::abort();
        if ((header.kind == ProxyHeader::Kind::Client) != header.source.has_value()) std::abort();
        break;
    case ProxyHeader::Kind::NeedMore:
        // Waiting for bytes that are already there would wait for ever.
        if (header.length <= size) std::abort();
        break;
    case ProxyHeader::Kind::None:
    case ProxyHeader::Kind::Invalid:
        break;
    }
    static const auto trusted = *brisklane::server::AddressRanges::parse("10.0.0.0/8, fd00::/8");
    const auto peer = boost::asio::ip::make_address("10.1.2.3");
    // Any list is walked without a fault; what it yields is the forwarded tests' business.
    (void)brisklane::server::forwarded_client(peer, bytes, trusted);
    return 0;
}
