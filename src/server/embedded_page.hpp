#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace brisklane::server {

// A file of the browser pages compiled into the server (see cmake/server.cmake), by its file name.
struct EmbeddedFile {
    std::string_view name;
    std::span<const unsigned char> bytes;
};

// Every file of web/ (the HTML pages, their stylesheets and scripts) and the program's icon. An
// HTML page holds the marker @ORIGIN@ where the server writes the origin the client reached it by.
[[nodiscard]] std::span<const EmbeddedFile> embedded_files();

// The file of the pages with that name; none when the pages have no such file.
[[nodiscard]] std::optional<std::span<const unsigned char>> page_file(std::string_view name);
// The program's icon, for the browser's tab.
[[nodiscard]] std::span<const unsigned char> page_icon();

} // namespace brisklane::server
