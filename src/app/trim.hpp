#pragma once

#include <string>
#include <string_view>

namespace brisklane {

// Removes leading and trailing characters with the Unicode White_Space property from UTF-8 text.
// Malformed bytes are kept as ordinary characters.
[[nodiscard]] std::string trim_white_space(std::string_view text);

} // namespace brisklane
