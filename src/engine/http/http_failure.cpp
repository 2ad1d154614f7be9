/*
 * Builds failure sentences from libcurl result codes, system error numbers and HTTP status
 * numbers. A failed send goes through send_failure_text, which picks a summary that carries the
 * URL and may append a cause line; without_cause cuts that line off again, so both depend on the
 * same marker text. Status numbers go through status_text, whose result the two longer status
 * sentences embed. The functions share no mutable state, and a code without an entry gets general
 * wording or an empty cause.
 */
#include "engine/http/http_failure.hpp"

#include "base/http_text.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace brisklane::engine {

namespace {

// The code is the key that status_text searches by, and the phrase views a string literal, so it
// stays valid for the whole run.
struct Reason {
    int code;
    std::string_view phrase;
};

// The registered reason phrases; 306 and 418 are reserved as unused and so have none.
constexpr Reason reasons[] = {
    { 100, "Continue" },
    { 101, "Switching Protocols" },
    { 102, "Processing" },
    { 103, "Early Hints" },
    { 200, "OK" },
    { 201, "Created" },
    { 202, "Accepted" },
    { 203, "Non-Authoritative Information" },
    { 204, "No Content" },
    { 205, "Reset Content" },
    { 206, "Partial Content" },
    { 207, "Multi-Status" },
    { 208, "Already Reported" },
    { 226, "IM Used" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Found" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 305, "Use Proxy" },
    { 307, "Temporary Redirect" },
    { 308, "Permanent Redirect" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Timeout" },
    { 409, "Conflict" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Content Too Large" },
    { 414, "URI Too Long" },
    { 415, "Unsupported Media Type" },
    { 416, "Range Not Satisfiable" },
    { 417, "Expectation Failed" },
    { 421, "Misdirected Request" },
    { 422, "Unprocessable Content" },
    { 423, "Locked" },
    { 424, "Failed Dependency" },
    { 425, "Too Early" },
    { 426, "Upgrade Required" },
    { 428, "Precondition Required" },
    { 429, "Too Many Requests" },
    { 431, "Request Header Fields Too Large" },
    { 451, "Unavailable For Legal Reasons" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
    { 505, "HTTP Version Not Supported" },
    { 506, "Variant Also Negotiates" },
    { 507, "Insufficient Storage" },
    { 508, "Loop Detected" },
    { 510, "Not Extended" },
    { 511, "Network Authentication Required" },
};

// Every URL, given or reached by a redirect, is checked before it is sent, so libcurl's
// "unsupported protocol" here means a reply that is not HTTP/1.x (an HTTP/0.9 body, a garbage
// status line), which is a failed send and not a request that could not be built.
std::string send_failure_summary_of(CURLcode code, std::string_view url)
{
    // Codes raised by the data callbacks or by a rewind of the upload count as body errors.
    // Connection, name, certificate and timeout codes have no case here and take the default, so
    // CURLE_COULDNT_CONNECT reads as an error sending the request; failure_cause then adds the
    // detail.
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return with_url(builder_error, url);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        return with_url(body_error, url);
    case CURLE_BAD_CONTENT_ENCODING:
        return with_url(decoding_error, url);
    default:
        return with_url(sending_error, url);
    }
}

} // namespace

// Returns views of string literals, so the result may outlive the call. An empty view means that
// no cause is known, and send_failure_text then adds no second line.
std::string_view failure_cause(CURLcode code, long os_error)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
        return "the server's certificate is not trusted";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "the host name was not found";
    case CURLE_OPERATION_TIMEDOUT:
        return "the server did not answer in time (timed out)";
    case CURLE_COULDNT_CONNECT:
        // Only a failed connect looks at the system's error number. ETIMEDOUT gets the same words
        // as libcurl's own timeout, and a number not listed, 0 included, gives no cause.
        if (os_error == ECONNREFUSED) return "the server refused the connection";
        if (os_error == ETIMEDOUT) return "the server did not answer in time (timed out)";
        if (os_error == EHOSTUNREACH || os_error == ENETUNREACH) return "no route to the server";
        return {};
    default:
        return {};
    }
}

std::string send_failure_text(CURLcode code, bool foreign_reply, std::string_view url, long os_error)
{
    // This test comes first because a foreign reply is a failed send whatever the code says; it
    // also skips the cause line.
    if (foreign_reply) return with_url(sending_error, url);
    auto text = send_failure_summary_of(code, url);
    // For CURLE_COULDNT_CONNECT with ECONNREFUSED the text ends in "\nCause: the server refused
    // the connection".
    if (const auto cause = failure_cause(code, os_error); !cause.empty())
        text.append(cause_line_start).append(cause);
    return text;
}

// Returns a view into the argument, so the caller must keep that text alive while using the
// result.
std::string_view without_cause(std::string_view failure_text)
{
    // The search runs from the end because the cause line is appended last. A text without one
    // comes back whole.
    const auto cause = failure_text.rfind(cause_line_start);
    return cause == std::string_view::npos ? failure_text : failure_text.substr(0, cause);
}

// Any code other than a bad content encoding, a timeout included, gives the general body error.
std::string read_failure_text(CURLcode code)
{
    return std::string(code == CURLE_BAD_CONTENT_ENCODING ? decoding_error : body_error);
}

std::string status_text(int code)
{
    std::string text = std::to_string(code);
    text += ' ';
    // A linear search by the code member. A number outside the table, such as 418, ends at
    // std::end and must not be dereferenced, so it gives "418 <unknown status code>".
    const auto* found = std::ranges::find(reasons, code, &Reason::code);
    text += found != std::end(reasons) ? found->phrase : std::string_view("<unknown status code>");
    return text;
}

std::string status_failure_text(int code)
{
    return "HTTP " + status_text(code);
}

// The label "Download" and the detail "HTTP 404 Not Found" give "Download failed: HTTP 404 Not
// Found".
std::string labelled_failure_text(std::string_view label, std::string_view detail)
{
    std::string text(label);
    text += " failed: ";
    text += detail;
    return text;
}

std::string multi_failure_text(std::string_view what, CURLMcode code)
{
    std::string text(what);
    text += " (";
    text += curl_multi_strerror(code);
    text += ')';
    return text;
}

// The code goes through status_text, so 429 appears inside the brackets as "HTTP 429 Too Many
// Requests".
std::string limiting_failure_text(int code)
{
    return "the speed test server is limiting requests (HTTP " + status_text(code)
        + "). Wait a minute and try again.";
}

} // namespace brisklane::engine
