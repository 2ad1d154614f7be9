#pragma once

#include <span>

namespace brisklane::server {

// The browser page compiled into the server as byte arrays (see cmake/server.cmake): the HTML
// served at /, its stylesheet and its script. The HTML holds the marker @ORIGIN@ where the
// server writes the origin the client reached it by.
[[nodiscard]] std::span<const unsigned char> page_html();
[[nodiscard]] std::span<const unsigned char> page_css();
[[nodiscard]] std::span<const unsigned char> page_js();

} // namespace brisklane::server
