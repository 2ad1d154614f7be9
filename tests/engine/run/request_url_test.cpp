/*
 * Checks which test URLs let the client choose the body size, and how the URL of a single request
 * is built from one. The two go together: a size is written into the query only where
 * url_selects_size holds, while the cb parameter is added to every URL. Passing a third argument
 * fixes the cb number so that whole strings can be compared; without it each call picks its own.
 */
#include "engine/run/request_url.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brisklane::engine {
namespace {

TEST(RequestUrl, SizeIsSelectedByTheDownPathOrABytesParameter)
{
    struct Case {
        std::string_view url;
        bool selects;
    };
    // The path must end in exactly /__down before the first "?", or a parameter must be named
    // exactly bytes, even with an empty value; case counts in both.
    const Case cases[] = {
        { "https://speed.example.com/__down", true },
        { "https://speed.example.com/__down?x=1", true },
        { "https://h/file?bytes=5", true },
        { "https://h/file?a=1&bytes=", true },
        { "https://h/file.bin", false },
        { "https://h/file?xbytes=5", false },
        { "https://h/__DOWN", false },
        { "https://h/__down/", false },
        { "https://h/file?Bytes=5", false },
        { "https://h/x?y=/__down", false },
        { "https://h/a?b?bytes=1", false }, // only the first "?" splits; "b?bytes=1" is one parameter
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_selects_size(c.url), c.selects);
    }
}

TEST(RequestUrl, BuildsTheQueryForOneRequest)
{
    struct Case {
        std::string_view url;
        std::uint64_t size;
        std::string_view built;
    };
    // Old bytes and cb parameters are removed by whole name, so xbytes and cbx stay. Empty
    // parameters vanish, the rest keep their order, and the new ones go last, bytes before cb.
    const Case cases[] = {
        { "https://h/__down", 100'000, "https://h/__down?bytes=100000&cb=42" },
        { "https://h/file.bin", 100'000, "https://h/file.bin?cb=42" },
        { "https://h/__down?bytes=5&cb=7&a=1", 0, "https://h/__down?a=1&bytes=0&cb=42" },
        { "https://h/f?a=1&&b=2", 10, "https://h/f?a=1&b=2&cb=42" },
        { "https://h/f?&a=1&", 10, "https://h/f?a=1&cb=42" },
        { "https://h/f?", 10, "https://h/f?cb=42" },
        { "https://h/f?xbytes=5", 10, "https://h/f?xbytes=5&cb=42" },
        { "https://h/f?bytes=9", 250'000'000, "https://h/f?bytes=250000000&cb=42" },
        { "https://h/f?a=%20#frag", 1, "https://h/f?a=%20#frag&cb=42" },
        { "https://h/f?cb=&cbx=1", 1, "https://h/f?cbx=1&cb=42" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(build_request_url(c.url, c.size, 42), c.built);
    }
}

TEST(RequestUrl, EveryRequestGetsAFreshCacheBuster)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string url = build_request_url("https://h/__down", 0);
        ASSERT_TRUE(url.starts_with("https://h/__down?bytes=0&cb=")) << url;
        const std::string number = url.substr(url.find("cb=") + 3);
        ASSERT_FALSE(number.empty());
        // A plain decimal number has no leading zero unless it is zero itself.
        EXPECT_TRUE(number == "0" || number.front() != '0') << number;
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
        seen.insert(number);
    }
    // The set merges equal numbers, so a single repeat would leave fewer than 50.
    EXPECT_EQ(seen.size(), 50u);
}

} // namespace
} // namespace brisklane::engine
