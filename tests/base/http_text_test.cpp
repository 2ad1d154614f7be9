#include "base/http_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brisklane {
namespace {

TEST(HttpText, LowerCaseTouchesOnlyAsciiCapitals)
{
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        { "", "" },
        { "Example.COM", "example.com" },
        { "[::FFFF:7F00:1]", "[::ffff:7f00:1]" },
        { "az@[`{09", "az@[`{09" },
        // Bytes of another encoding pass as they are, whatever the locale.
        { "\xC3\x84X", "\xC3\x84x" },
    };
    for (const auto& [text, lower] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ascii_lower_case(text), lower);
    }
}

} // namespace
} // namespace brisklane
