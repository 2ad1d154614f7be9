#include "engine/rpm/discovery_document.hpp"

#include "base/http_text.hpp"
#include "engine/http/url.hpp"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

namespace brisklane::engine {

namespace {

using Json = nlohmann::json;

constexpr std::string_view prefix = "The discovery document ";
// Room enough for any host name the DNS can hold.
constexpr std::size_t max_quoted_bytes = 256;

Failure document_failure(std::string_view what)
{
    return fail(std::string(prefix) + std::string(what));
}

// Parses `text`, and names the first key that an object of it holds twice: the library keeps the
// last of such keys, while another reader may keep the first, so a document that repeats one
// means different things to different clients.
Json parse_noting_repeats(std::string_view text, std::optional<std::string>& repeated_key)
{
    std::vector<std::set<std::string>> open_objects;
    const auto track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second && !repeated_key) repeated_key = std::move(key);
            break;
        }
        default:
            break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), track, false);
}

// A failure text reaches the terminal of whoever runs the command line. Text from the network in
// it must not drive that terminal (move the cursor, clear the screen, retitle the window) nor bury
// the rest of the line: so a byte outside printable ASCII shows as \xHH, which also covers the
// control characters of UTF-8's C1 range, and the text is cut after a bound. Printable text up to
// the bound stays as it is.
std::string safe_for_terminal(std::string_view network_text)
{
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string shown;
    for (const char c : network_text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool printable = byte >= 0x20 && byte <= 0x7e;
        if (shown.size() + (printable ? 1 : 4) > max_quoted_bytes) return shown + "...";
        if (printable) {
            shown += c;
            continue;
        }
        shown += "\\x";
        shown += hex_digits[byte / 16U];
        shown += hex_digits[byte % 16U];
    }
    return shown;
}

} // namespace

Result<DiscoveryUrls> parse_discovery_document(std::string_view text)
{
    std::optional<std::string> repeated_key;
    const auto document = parse_noting_repeats(text, repeated_key);
    if (document.is_discarded()) return document_failure("is not valid JSON.");
    if (repeated_key)
        return document_failure("names \"" + safe_for_terminal(*repeated_key) + "\" more than once.");
    if (!document.is_object()) return document_failure("is not a JSON object.");
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number() || version->get<double>() != 1.0)
        return document_failure("is not of version 1.");
    const auto urls = document.find("urls");
    if (urls == document.end() || !urls->is_object()) return document_failure("has no \"urls\" object.");

    DiscoveryUrls found;
    std::optional<std::string> first_host;
    for (const auto& [name, target] : { std::pair { "large_download_url", &found.large_download_url },
             std::pair { "small_download_url", &found.small_download_url },
             std::pair { "upload_url", &found.upload_url } }) {
        const auto url = urls->find(name);
        if (url == urls->end()) return document_failure("has no " + std::string(name) + ".");
        if (!url->is_string())
            return document_failure("gives " + std::string(name) + " as something not a URL.");
        *target = url->get<std::string>();
        // The URL itself stays out of the text: it comes from the network and may hold anything. The
        // check's own text may quote the scheme, which is as long as the document lets it be.
        if (auto usable = check_request_url(*target, IpVersion::Any); !usable)
            return document_failure("gives " + std::string(name)
                + " as no usable URL: " + safe_for_terminal(usable.error()) + ".");
        // The probes and the load must cross the same path, so every URL must reach one host.
        const auto host = ascii_lower_case(request_url_host(*target));
        if (!first_host) first_host = host;
        if (host != *first_host)
            return document_failure("names more than one host: " + safe_for_terminal(*first_host) + " and "
                + safe_for_terminal(host) + ".");
    }
    return found;
}

Result<DiscoveryUrls> fetch_discovery_document(
    HttpClient& client, std::string_view url, const CancelFlag& cancel)
{
    const RequestForm form = [&url] {
        Request request;
        request.url = std::string(url);
        return request;
    };
    constexpr std::string_view label = "Discovery document";
    auto attempt = send_with_backoff(client, label, form, std::nullopt, cancel);
    if (!attempt) return fail(std::move(attempt).error());
    std::string text;
    std::array<std::byte, max_body_read> buffer {};
    for (;;) {
        if (cancel.is_set()) return fail(std::string(cancelled_text));
        const auto read = read_body_chunk(attempt->response, buffer, max_body_read);
        if (!read) return fail(std::string(label) + " failed: " + read.error());
        if (*read == 0) break;
        if (text.size() + *read > max_discovery_document_bytes)
            return document_failure(
                "is longer than " + std::to_string(max_discovery_document_bytes) + " bytes.");
        text.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
    return parse_discovery_document(text);
}

} // namespace brisklane::engine
