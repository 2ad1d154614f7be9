/*
 * Checks how the server picks, reports and parses the addresses it listens on, without opening a
 * socket. FakeHost supplies a callback that stands in for the listening call; listen_everywhere
 * and listen_on run against it, and the tests compare the endpoints or the error text that come
 * back. The callback can end in three ways that must be kept apart: an endpoint, an empty optional
 * for a family the host lacks, and an error for a listen that failed. base_urls and parse_listen
 * take plain values, so their tables call them directly.
 */
#include "server/listen_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisklane::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The port a listener picks when 0 is asked.
constexpr std::uint16_t chosen_port = 41'000;

// Listens as a host with or without each family would, without a socket.
struct FakeHost {
    bool v4 = true;
    bool v6 = true;
    // One entry for each call, in call order, written before the family is checked, so a refused
    // family is recorded too.
    std::vector<std::string> asked;

    // The callback holds a pointer to this host, so the host must outlive it and stay in place
    // while it is in use.
    Listen listener()
    {
        return [this](const tcp::endpoint& where, bool v6_only) -> Result<std::optional<tcp::endpoint>> {
            asked.push_back(where.address().to_string() + " " + std::to_string(where.port())
                + (v6_only ? " v6 only" : ""));
            // A missing family is a successful Result around an empty optional, not an error,
            // which lets listen_everywhere carry on with the other family.
            if (!(where.address().is_v4() ? v4 : v6)) return std::optional<tcp::endpoint> {};
            // Port 0 comes back as 41000 and any other port unchanged.
            return std::optional<tcp::endpoint> { tcp::endpoint(
                where.address(), where.port() == 0 ? chosen_port : where.port()) };
        };
    }
};

std::vector<std::string> texts(const std::vector<tcp::endpoint>& endpoints)
{
    std::vector<std::string> out;
    for (const auto& endpoint : endpoints)
        out.push_back(endpoint.address().to_string() + " " + std::to_string(endpoint.port()));
    return out;
}

TEST(ListenAddresses, EveryAddressIsEachFamilyTheHostHas)
{
    struct Row {
        const char* name;
        bool v4;
        bool v6;
        std::uint16_t port;
        std::vector<std::string> bound; // empty: the start fails
    };
    // Endpoints are expected IPv4 first, and both on one port: asking for 0 must give 41000 twice.
    // A host lacking one family still starts; only a host lacking both fails.
    const std::vector<Row> rows {
        { "both families", true, true, 8080, { "0.0.0.0 8080", ":: 8080" } },
        { "both, on a port the first chose", true, true, 0, { "0.0.0.0 41000", ":: 41000" } },
        { "no IPv6", true, false, 8080, { "0.0.0.0 8080" } },
        { "no IPv4", false, true, 8080, { ":: 8080" } },
        { "no IPv4, on a port it chose", false, true, 0, { ":: 41000" } },
        { "neither", false, false, 8080, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHost host { row.v4, row.v6, {} };
        const auto bound = listen_everywhere(host.listener(), row.port);
        // A failed start has no endpoints to compare, so the row ends after its error text.
        if (row.bound.empty()) {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), "this host supports neither IPv4 nor IPv6");
            continue;
        }
        ASSERT_TRUE(bound) << bound.error();
        EXPECT_EQ(texts(*bound), row.bound);
    }
}

TEST(ListenAddresses, AnAddressAskedForNeedsItsFamily)
{
    struct Row {
        const char* name;
        const char* address;
        bool v4;
        bool v6;
        const char* failure; // nullptr: it listens there
    };
    // Unlike with listen_everywhere, a missing family is a failure here even when the host has the
    // other one.
    const std::vector<Row> rows {
        { "IPv4 on a host with both", "127.0.0.1", true, true, nullptr },
        { "IPv6 on a host with both", "::1", true, true, nullptr },
        { "IPv4 on a host without it", "127.0.0.1", false, true, "this host does not support IPv4" },
        { "IPv6 on a host without it", "::1", true, false, "this host does not support IPv6" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHost host { row.v4, row.v6, {} };
        const tcp::endpoint where(net::ip::make_address(row.address), 8080);
        const auto bound = listen_on(host.listener(), where);
        if (row.failure) {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), row.failure);
            continue;
        }
        ASSERT_TRUE(bound) << bound.error();
        EXPECT_EQ(*bound, std::vector { where });
        // One address asked for is the only one served, whatever the family: no dual stack.
        EXPECT_EQ(host.asked, std::vector<std::string> { std::string(row.address) + " 8080" });
    }
}

TEST(ListenAddresses, AFailureToListenStopsTheStart)
{
    // Returns an error rather than an empty optional, so listen_everywhere must hand on this text
    // unchanged and not report a missing family.
    const Listen refusing = [](const tcp::endpoint&, bool) -> Result<std::optional<tcp::endpoint>> {
        return fail("cannot listen on 0.0.0.0:8080: Address already in use");
    };
    const auto bound = listen_everywhere(refusing, 8080);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "cannot listen on 0.0.0.0:8080: Address already in use");
}

TEST(ListenAddresses, TheUrlsNameEachReachableAddressOfTheFamilyBound)
{
    const auto address = [](const char* text) { return net::ip::make_address(text); };
    const tcp::endpoint v4_any(net::ip::address_v4::any(), 8080);
    const tcp::endpoint v6_any(net::ip::address_v6::any(), 8080);
    // fe80::1 is link-local, which a client can reach only with a zone that belongs to its own
    // machine, so no expected URL contains it.
    const std::vector<net::ip::address> dual { address("127.0.0.1"), address("192.168.1.20"), address("::1"),
        address("fe80::1"), address("2001:db8::5") };
    const std::vector<net::ip::address> v6_alone { address("::1"), address("fe80::1"),
        address("2001:db8::5") };
    struct Row {
        const char* name;
        std::vector<tcp::endpoint> bound;
        std::vector<net::ip::address> interfaces;
        std::vector<std::string> bases;
    };
    // A wildcard endpoint expands to the interface addresses of its own family, in their given
    // order; a specific endpoint yields only itself. So v4_any against v6_alone gives no URL, and
    // ::1 on port 9000 gives one although dual lists five addresses. IPv6 addresses stand in
    // square brackets.
    const std::vector<Row> rows {
        { "both families", { v4_any, v6_any }, dual,
            { "http://127.0.0.1:8080", "http://192.168.1.20:8080", "http://[::1]:8080",
                "http://[2001:db8::5]:8080" } },
        { "a host without IPv4", { v6_any }, v6_alone, { "http://[::1]:8080", "http://[2001:db8::5]:8080" } },
        { "IPv4 bound on a host without an IPv4 address", { v4_any }, v6_alone, {} },
        { "only link-local addresses", { v6_any }, { address("fe80::1") }, {} },
        { "one address asked for", { tcp::endpoint(address("::1"), 9000) }, dual, { "http://[::1]:9000" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base_urls(row.bound, "http", row.interfaces), row.bases);
    }
}

TEST(ListenAddresses, ListenTakesAnAddressAndAPortOnly)
{
    struct Row {
        const char* text;
        const char* address; // nullptr: refused
        std::uint16_t port;
    };
    // Port 0 is accepted and 65535 is the highest. Brackets are required for IPv6 and refused for
    // IPv4: without them ::1:8080 is itself a valid IPv6 address, so its port would be ambiguous.
    const std::vector<Row> rows {
        { "0.0.0.0:8080", "0.0.0.0", 8080 },
        { "[::1]:0", "::1", 0 },
        { "127.0.0.1:65535", "127.0.0.1", 65535 },
        { "127.0.0.1:65536", nullptr, 0 },
        { "127.0.0.1:", nullptr, 0 },
        { "127.0.0.1:+80", nullptr, 0 },
        { "127.0.0.1:80x", nullptr, 0 },
        { "::1:8080", nullptr, 0 },
        { "[127.0.0.1]:8080", nullptr, 0 },
        { "8080", nullptr, 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto endpoint = parse_listen(row.text);
        if (!row.address) {
            EXPECT_FALSE(endpoint);
            continue;
        }
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->address().to_string(), row.address);
        EXPECT_EQ(endpoint->port(), row.port);
    }
}

} // namespace
} // namespace brisklane::server
