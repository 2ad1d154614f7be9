#include "server/qr_code.hpp"
#include "server/start_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisklane::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint at(const char* address, std::uint16_t port)
{
    return { net::ip::make_address(address), port };
}

TEST(StartScreen, ThePageCodeIsForAnAddressAnotherDeviceCanReach)
{
    // Documentation addresses: nothing here is ever dialled.
    const std::vector<net::ip::address> interfaces { net::ip::make_address("127.0.0.1"),
        net::ip::make_address("::1"), net::ip::make_address("fe80::1"), net::ip::make_address("2001:db8::7"),
        net::ip::make_address("192.0.2.10") };
    struct Case {
        const char* name;
        std::vector<tcp::endpoint> bound;
        std::optional<std::string> page;
    };
    const std::vector<Case> cases {
        { "IPv4 loopback", { at("127.0.0.1", 8080) }, std::nullopt },
        { "IPv6 loopback", { at("::1", 8080) }, std::nullopt },
        { "another loopback address", { at("127.0.0.2", 8080) }, std::nullopt },
        { "one outward address", { at("192.0.2.10", 8080) }, "http://192.0.2.10:8080/" },
        { "every address, IPv6 bound first", { at("::", 8080), at("0.0.0.0", 8080) },
            "http://192.0.2.10:8080/" },
        { "every IPv6 address", { at("::", 9000) }, "http://[2001:db8::7]:9000/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_url_for_code(c.bound, "http", interfaces), c.page);
    }
    // A host whose only addresses are loopback and link-local ones has no page to point a phone at.
    EXPECT_EQ(page_url_for_code({ at("0.0.0.0", 8080), at("::", 8080) }, "https",
                  { net::ip::make_address("127.0.0.1"), net::ip::make_address("fe80::1") }),
        std::nullopt);
}

TEST(StartScreen, TheCodeBlockFitsAnEightyByTwentyFourTerminalWithTheUrlBesideTheCode)
{
    struct Case {
        const char* name;
        std::string page;
        bool url_beside;
    };
    const std::vector<Case> cases {
        { "short IPv4", "http://192.0.2.10:8080/", true },
        { "longest IPv4 over https", "https://192.168.100.200:65535/", true },
        { "short IPv6", "http://[2001:db8::7]:8080/", true },
        { "IPv6 too long to stand beside", "https://[2001:db8:1234:5678:9abc::1]:65535/", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = page_code_block(c.page);
        const auto code = draw_qr(*encode_qr(c.page));
        ASSERT_FALSE(lines.empty());
        // With the list of two URLs and its heading above it, on a 24-line terminal.
        EXPECT_LE(lines.size() + 3, 24U);
        std::size_t url_line = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(screen_width(lines[i]), screen_columns) << lines[i];
            if (lines[i].ends_with(c.page)) url_line = i;
        }
        ASSERT_LT(url_line, lines.size()) << "the URL is written out";
        // Beside: on one of the code's own lines, after the code.
        const bool beside = lines[url_line].find(code.front().substr(0, 8)) != std::string::npos
            || lines[url_line].find("\x1b[0m") != std::string::npos;
        EXPECT_EQ(beside, c.url_beside) << lines[url_line];
        for (const auto& row : code) {
            bool drawn = false;
            for (const auto& line : lines)
                drawn = drawn || line.find(row) != std::string::npos;
            EXPECT_TRUE(drawn) << "every row of the code is drawn";
        }
    }
}

// A code too tall for the terminal beside the list is left out: the list names the URL anyway.
TEST(StartScreen, ACodeTooTallForTheTerminalIsLeftOut)
{
    EXPECT_TRUE(page_code_block("https://[2001:db8:1234:5678:9abc:def0:1234:5678]:65535/").empty());
}

TEST(StartScreen, WidthCountsCharactersNotBytesOrColourCodes)
{
    EXPECT_EQ(screen_width("plain"), 5U);
    EXPECT_EQ(screen_width("\x1b[30;47m\u2580\u2584 \u2588\x1b[0m"), 4U);
}

} // namespace
} // namespace brisklane::server
