#pragma once

#include <span>

namespace brisklane::server {

// The browser page compiled into the server as byte arrays (see cmake/server.cmake): the HTML
// served at /, its stylesheet, its script and the program's icon for the browser's tab. The HTML
// holds the marker @ORIGIN@ where the server writes the origin the client reached it by.
[[nodiscard]] std::span<const unsigned char> page_html();
[[nodiscard]] std::span<const unsigned char> page_css();
[[nodiscard]] std::span<const unsigned char> page_js();
[[nodiscard]] std::span<const unsigned char> page_icon();

} // namespace brisklane::server
