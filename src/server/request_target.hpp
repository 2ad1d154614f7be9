#pragma once

#include <cstdint>
#include <string_view>

namespace brisklane::server {

// A request target split at its first "?". Nothing is decoded: the paths we serve and the one
// parameter we read are plain ASCII. A target in absolute form ("http://host/path?query") gives
// its host in `authority` and its path as if it had come alone.
struct Target {
    std::string_view path;
    std::string_view query;
    std::string_view authority;
    // Whether the target came in absolute form, so that `authority` is what it named, if empty.
    bool absolute = false;
};

Target split_target(std::string_view target);

// What the "bytes=" parameter of a query asks for.
struct SizeRequest {
    enum class Kind { Absent, Valid, NotANumber, TooLarge };
    Kind kind = Kind::Absent;
    std::uint64_t bytes = 0;
};

// The first "bytes=" parameter of `query`: decimal digits only, at most `max_bytes`.
SizeRequest requested_size(std::string_view query, std::uint64_t max_bytes);

// What a "range" header asks of a file of a given size.
struct RangeRequest {
    // Whole: no usable range, answer the whole file (a client may always be answered so).
    // Part: answer bytes [first, first + length). Unsatisfiable: answer 416.
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// Reads one "bytes=A-B", "bytes=A-" or "bytes=-N" range. A list of several ranges, another
// unit or a malformed value gives Whole.
RangeRequest requested_range(std::string_view header, std::uint64_t file_bytes);

} // namespace brisklane::server
