/*
 * Turns the JSON body of a finished run into a history row, or into a refusal that says what was
 * wrong. The body is parsed, each field is checked against one table of rules, the times are
 * rewritten by the server's clock, and only then is the object converted to a row. Who sent it
 * comes from the sender, not from the body, and decides which checks and which times apply. A
 * separate function shortens a client's address to its network.
 */
#include "server/result_intake.hpp"

#include "history/run_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

namespace brisklane::server {

namespace {

using namespace std::chrono_literals;

// No run of the program lasts longer: a longer duration is a sender's mistake, not a run.
constexpr std::int64_t longest_run_ms = 15 * 60 * 1000;
// A probe's clock is trusted this far ahead of ours, and its queue this far back.
constexpr std::int64_t probe_clock_ahead_ms = 5 * 60 * 1000;
// 400 days are 34,560,000,000 ms, more than 32 bits hold, so the first factor is made 64 bits wide
// to carry the whole product.
constexpr std::int64_t oldest_queued_ms = std::int64_t { 400 } * 24 * 3600 * 1000;

// Selects the check in valid_field. A kind without a case there ends in its final false, which
// refuses every value of the field.
enum class FieldKind { RunId, Time, Probe, Status, Figure, Count, Url, Text, Confidence, IpVersion };

// One field a result may carry, with the check it must pass and how the refusal describes it.
struct FieldRule {
    std::string_view name;
    FieldKind kind;
    double most = 0.0; // the largest figure or count, the longest text in bytes
    // Completes the refusal after the field's name, as in "ip_version: 0, 4 or 6".
    std::string_view wanted;
};

// The limits are spelled out in these texts, so a change to most_ms or most_mbps must be made here
// too.
constexpr std::string_view latency_wanted = "a number of milliseconds from 0 to 600000, or null";
constexpr std::string_view rate_wanted = "a number of megabits per second from 0 to 1000000, or null";
constexpr double most_ms = 600'000.0;
constexpr double most_mbps = 1'000'000.0;

// Names match exactly, and a field without a row is refused, so a new field of a run needs one
// here. The array's size is written by hand: a size above the number of rows would leave rules
// with an empty name at the end.
constexpr std::array<FieldRule, 30> field_rules { {
    { "run_id", FieldKind::RunId, 0, "a decimal string of a number from 1 to 9223372036854775807" },
    { "started", FieldKind::Time, 0, "a UTC time such as 2026-05-04T07:30:00.250Z" },
    { "ended", FieldKind::Time, 0, "a UTC time such as 2026-05-04T07:30:00.250Z" },
    { "probe", FieldKind::Probe, 64, "a name of 1 to 64 bytes without control characters" },
    { "status", FieldKind::Status, 0, "\"done\", \"failed\" or \"cancelled\"" },
    { "latency_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "jitter_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "download_loaded_latency_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "download_loaded_jitter_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "upload_loaded_latency_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "upload_loaded_jitter_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "download_mbps", FieldKind::Figure, most_mbps, rate_wanted },
    { "upload_mbps", FieldKind::Figure, most_mbps, rate_wanted },
    { "download_bytes", FieldKind::Count, 1e15, "a whole number of bytes from 0 to 10^15, or null" },
    { "upload_bytes", FieldKind::Count, 1e15, "a whole number of bytes from 0 to 10^15, or null" },
    { "download_capacity_mbps", FieldKind::Figure, most_mbps, rate_wanted },
    { "download_connections", FieldKind::Count, 1000, "a whole number from 0 to 1000, or null" },
    { "download_rpm", FieldKind::Figure, 1e7, "a number from 0 to 10000000, or null" },
    { "download_rpm_confidence", FieldKind::Confidence, 0, "\"Low\", \"Medium\", \"High\" or null" },
    { "download_working_latency_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "upload_capacity_mbps", FieldKind::Figure, most_mbps, rate_wanted },
    { "upload_connections", FieldKind::Count, 1000, "a whole number from 0 to 1000, or null" },
    { "upload_rpm", FieldKind::Figure, 1e7, "a number from 0 to 10000000, or null" },
    { "upload_rpm_confidence", FieldKind::Confidence, 0, "\"Low\", \"Medium\", \"High\" or null" },
    { "upload_working_latency_ms", FieldKind::Figure, most_ms, latency_wanted },
    { "download_url", FieldKind::Url, 512, "an http:// or https:// URL of at most 512 characters" },
    { "upload_url", FieldKind::Url, 512, "an http:// or https:// URL of at most 512 characters" },
    { "interface", FieldKind::Text, 64, "a text of at most 64 bytes without control characters" },
    { "ip_version", FieldKind::IpVersion, 0, "0, 4 or 6" },
    { "program_version", FieldKind::Text, 32, "a text of at most 32 bytes without control characters" },
} };

// Not in the table above: its length is the only thing checked, and a long failure text is cut,
// not refused, so that a run that failed oddly is still kept.
constexpr std::size_t longest_error_bytes = 512;

// No byte below a space and no DEL: a name or a text must not reach a terminal or a log as a
// control sequence. (The JSON parser has already refused bytes that are not UTF-8.)
bool printable_text(const std::string& text)
{
    // The cast matters where char is signed: the bytes of a UTF-8 character beyond ASCII would be
    // negative there, count as below 0x20 and get the text refused.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A failure text is kept even when it is odd: its lines (the program's "Cause: ..." follows on a
// line of its own) are joined, and a very long one is cut before a character, not inside one.
void keep_error_text(std::string& text)
{
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() <= longest_error_bytes) return;
    auto cut = longest_error_bytes;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte one starts at 511, the cut
    // steps back from 512 to 511 and drops it whole. Reading text[cut] is in range because the
    // text is longer than the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    text.resize(cut);
}

bool valid_run_id(const nlohmann::json& value)
{
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Reaching the end refuses "12x", the sign test refuses "-5" and "0", and the first character
    // refuses "007". That character is read last: an empty text has already failed to convert by
    // then.
    return error == std::errc() && end == text.data() + text.size() && id > 0 && text.front() != '0';
}

bool valid_url(const std::string& url, double most)
{
    if (url.empty()) return true;
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    // Both bounds together refuse bytes beyond ASCII whether char is signed or not: they are
    // either negative or above 0x7f.
    return web && static_cast<double>(url.size()) <= most
        && std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool valid_field(const FieldRule& rule, const nlohmann::json& value, const ResultSender& sender)
{
    // The type is tested first because get_ref throws on a value that is not a string. The size
    // counts bytes, so a name in a non-Latin script reaches the limit with fewer characters.
    const auto text_within = [&](double most) {
        return value.is_string() && static_cast<double>(value.get_ref<const std::string&>().size()) <= most
            && printable_text(value.get_ref<const std::string&>());
    };
    switch (rule.kind) {
    case FieldKind::RunId:
        return valid_run_id(value);
    case FieldKind::Time:
        return value.is_null() || (value.is_string() && history::utc_time(value.get<std::string>()));
    case FieldKind::Probe:
        return text_within(rule.most) && !value.get_ref<const std::string&>().empty();
    case FieldKind::Status: {
        const auto status
            = value.is_string() ? history::status_from_name(value.get<std::string>()) : std::nullopt;
        // A probe keeps its skipped runs too; a page has none to send.
        return status
            && (*status != history::RunStatus::Skipped || sender.source == history::RunSource::Probe);
    }
    case FieldKind::Figure:
        return value.is_null()
            || (value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= rule.most);
    // A number written with a fraction or an exponent parses as floating point, so 5.0 and 1e3 are
    // refused as counts although their values are whole.
    case FieldKind::Count:
        return value.is_null()
            || (value.is_number_integer() && value.get<double>() >= 0.0 && value.get<double>() <= rule.most);
    case FieldKind::Url:
        return value.is_string() && valid_url(value.get_ref<const std::string&>(), rule.most);
    case FieldKind::Text:
        return text_within(rule.most);
    case FieldKind::Confidence:
        return value.is_null() || value == "Low" || value == "Medium" || value == "High";
    case FieldKind::IpVersion:
        return value.is_number_integer() && (value == 0 || value == 4 || value == 6);
    }
    return false;
}

// Stops at the first fault and returns its text. It also changes the object: an "error" text is
// tidied in place, which is why the object is not const.
Result<bool> check_fields(nlohmann::json& object, const ResultSender& sender)
{
    for (auto& [name, value] : object.items()) {
        if (name == "error") {
            if (value.is_null()) continue;
            if (!value.is_string()) return fail("error: a text, or null");
            keep_error_text(value.get_ref<std::string&>());
            continue;
        }
        const auto rule = std::find_if(field_rules.begin(), field_rules.end(),
            [&](const FieldRule& known) { return known.name == name; });
        if (rule == field_rules.end()) return fail(name + ": not a field of a run");
        if (!valid_field(*rule, value, sender)) return fail(name + ": " + std::string(rule->wanted));
    }
    // Presence is enough here: the loop above has already refused a null or malformed value for
    // either.
    for (const char* required : { "run_id", "status" })
        if (!object.contains(required)) return fail(std::string(required) + ": missing");
    if (sender.source == history::RunSource::Page && !object.contains("probe"))
        return fail("probe: missing; the page sends the device's name");
    // A direction's working figures come whole: the capacity and confidence with the rest.
    for (const std::string direction : { "download", "upload" }) {
        // Only these figures call for the two below. A plain "download_mbps" or
        // "download_loaded_latency_ms" does not, nor does a figure sent as null.
        const bool any = std::any_of(object.items().begin(), object.items().end(), [&](const auto& item) {
            return item.key().starts_with(direction + "_") && !item.value().is_null()
                && (item.key().find("_rpm") != std::string::npos || item.key().ends_with("_connections")
                    || item.key().ends_with("_working_latency_ms") || item.key().ends_with("_capacity_mbps"));
        });
        // "download_rpm": 900 without a capacity is refused, naming "download_capacity_mbps". The
        // reverse is not asked: capacity and confidence may come without an rpm.
        for (const auto& whole : { direction + "_capacity_mbps", direction + "_rpm_confidence" })
            if (any && (!object.contains(whole) || object[whole].is_null()))
                return fail(whole + ": required with the other " + direction + " working figures");
    }
    return true;
}

// Gives `otherwise` for an absent or null field, so that a sender may leave its times out.
std::int64_t field_time(const nlohmann::json& object, const char* name, std::int64_t otherwise)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return otherwise;
    return history::utc_time(found->get<std::string>()).value_or(otherwise);
}

// The run's times by the server's clock, keeping the duration the sender gives, within reason.
void stamp_times(nlohmann::json& object, const ResultSender& sender, std::int64_t received_unix_ms)
{
    const auto ended = field_time(object, "ended", received_unix_ms);
    const auto started = field_time(object, "started", ended);
    // A start after the end gives 0, and a missing start counts as the end, so it gives 0 as well.
    const auto duration = std::clamp<std::int64_t>(ended - started, 0, longest_run_ms);
    // A probe may deliver a run long after it ended: one that ended six hours ago keeps its time,
    // while one six minutes ahead of the server's clock is moved to the moment of receipt.
    const bool kept_own = sender.source == history::RunSource::Probe && object.contains("ended")
        && ended <= received_unix_ms + probe_clock_ahead_ms && ended >= received_unix_ms - oldest_queued_ms;
    const auto end = kept_own ? ended : received_unix_ms;
    // A page's run from 10:00:00 to 10:00:30, received at 10:05:00, is stored as 10:04:30 to
    // 10:05:00.
    object["ended"] = history::rfc3339_ms(end);
    object["started"] = history::rfc3339_ms(end - duration);
}

} // namespace

// The order counts: the later steps read fields as the types check_fields has established, and the
// conversion needs the times already stamped.
Result<history::RunRow> read_result(
    std::string_view body, const ResultSender& sender, std::int64_t received_unix_ms)
{
    if (body.size() > max_result_bytes) return fail("the result is larger than 4096 bytes");
    // The false turns exceptions off: a body that does not parse comes back as a discarded value,
    // tested next.
    auto object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded()) return fail("the body is not JSON (or not UTF-8)");
    if (!object.is_object()) return fail("the body is not a JSON object");
    if (auto checked = check_fields(object, sender); !checked) return fail(checked.error());
    stamp_times(object, sender, received_unix_ms);
    // A probe runs under its token's name. A "probe" field in its body still has to pass its
    // check, but is overwritten here.
    if (sender.source == history::RunSource::Probe) object["probe"] = sender.token_name;
    auto row = history::run_from_json(object);
    if (!row) return fail(row.error());
    row->source = sender.source;
    row->download_url = history::stored_url(row->download_url);
    row->upload_url = history::stored_url(row->upload_url);
    return row;
}

std::string kept_address(const boost::asio::ip::address& address, bool whole)
{
    // An IPv4 client on an IPv6 socket shows up as a mapped address. Unwrapped first, it is cut as
    // IPv4; in the IPv6 branch its first 48 bits are all zero, so every such client would be kept
    // as the same network.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return kept_address(
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()), whole);
    if (whole) return address.to_string();
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return boost::asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = address.to_v6().to_bytes();
    // The first six bytes are the 48 bits kept; the other ten are cleared.
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

} // namespace brisklane::server
