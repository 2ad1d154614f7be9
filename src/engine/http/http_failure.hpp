#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace brisklane::engine {

// The client's own descriptions of a failed request, which the run shows after "<label> failed: "
// and, for a request, before " for url (<url>)".
inline constexpr std::string_view builder_error = "builder error";
inline constexpr std::string_view sending_error = "error sending request";
inline constexpr std::string_view redirect_error = "error following redirect";
inline constexpr std::string_view body_error = "request or response body error";
inline constexpr std::string_view decoding_error = "error decoding response body";

// Why the working-conditions stage could not keep its transfers going, which it shows after
// "Responsiveness failed: ".
inline constexpr std::string_view library_out_of_memory = "the HTTP library is out of memory";
inline constexpr std::string_view library_refused_option = "the HTTP library refused an option";
inline constexpr std::string_view library_start_failed = "the HTTP library could not start a transfer";
inline constexpr std::string_view library_perform_failed = "the HTTP library could not move its transfers";
inline constexpr std::string_view library_wait_failed = "the HTTP library could not wait for the network";

// The description of a failed send of a request to `url` (the URL it last reached). `foreign_reply`
// says that the peer answered with a status line of another HTTP version. Where the cause is one a
// user can act on (a certificate not trusted, a refused connection, no answer in time, a name not
// found) a second line says it: "Cause: ..."; `os_error` is the system's error number of the
// connection attempt (0 for none).
[[nodiscard]] std::string send_failure_text(
    CURLcode code, bool foreign_reply, std::string_view url, long os_error = 0);

// The cause that send_failure_text puts on its second line, or an empty text for none.
[[nodiscard]] std::string_view failure_cause(CURLcode code, long os_error);

// What starts that second line.
inline constexpr std::string_view cause_line_start = "\nCause: ";

// A failure text without the cause line that a failed send may end with: the text alone, as the
// window shows it.
[[nodiscard]] std::string_view without_cause(std::string_view failure_text);

// The description of a body read that failed, without a URL.
[[nodiscard]] std::string read_failure_text(CURLcode code);

// "404 Not Found", or "<code> <unknown status code>".
[[nodiscard]] std::string status_text(int code);

// "HTTP 404 Not Found": an answer that is not the one asked for.
[[nodiscard]] std::string status_failure_text(int code);

// "<what> (<libcurl's description of code>)": a multi handle that stopped moving its transfers,
// `what` being one of the library texts above.
[[nodiscard]] std::string multi_failure_text(std::string_view what, CURLMcode code);

// "<label> failed: <detail>".
[[nodiscard]] std::string labelled_failure_text(std::string_view label, std::string_view detail);

// Why a request failed whose every attempt was answered with 429 or 503, without a label.
[[nodiscard]] std::string limiting_failure_text(int code);

} // namespace brisklane::engine
