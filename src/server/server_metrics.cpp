/*
 * Turns the server's counters and the last probe results into Prometheus text, and maps HTTP
 * statuses to refusal causes. Both renderers build one string family by family: `family` writes
 * the header lines and the samples follow, so a family's samples stay together as the format
 * demands. The counters are whole numbers written by `sample`; the result gauges are doubles that
 * go through the rounding helpers and `number_text`. Nothing is kept between calls but the
 * constant tables, and the renderers change neither the counters nor the results they are given.
 */
#include "server/server_metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

namespace brisklane::server {

namespace {

// Each row carries its own cause, so the order of the rows sets only the order of the output, not
// which counter a name gets.
struct RefusalName {
    Refusal cause;
    std::string_view name;
};

// The array's size is `refusal_count`: one row too many does not compile, but one too few does,
// and the row left over would be a second `Cap` with an empty name. A new cause needs its row here
// as well as the higher count.
constexpr std::array<RefusalName, refusal_count> refusal_names { {
    { Refusal::Cap, "cap" },
    { Refusal::ClientCap, "client_cap" },
    { Refusal::BadRequest, "bad_request" },
    { Refusal::Timeout, "timeout" },
    { Refusal::TooLarge, "too_large" },
    { Refusal::UriTooLong, "uri_too_long" },
    { Refusal::HeadTooLarge, "head_too_large" },
} };

// To be called once per name, before that name's samples. `help` goes in unescaped, so it must
// hold no line feed and no backslash.
void family(std::string& text, std::string_view name, std::string_view type, std::string_view help)
{
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` comes already quoted and escaped, without the braces: `direction="upload"` and 5 give
// `name{direction="upload"} 5`. An empty one leaves the braces out as well.
void sample(std::string& text, std::string_view name, std::string_view labels, std::uint64_t value)
{
    text.append(name);
    if (!labels.empty()) text.append("{").append(labels).append("}");
    text.append(" ").append(std::to_string(value)).append("\n");
}

// The shortest text that reads back as the same double.
std::string number_text(double value)
{
    // The shortest form of a double takes at most 24 characters, so 32 are enough. `to_chars` also
    // ignores the locale, which could otherwise put a comma where the format needs a point.
    std::array<char, 32> digits {};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() ? std::string(digits.data(), end) : std::string("NaN");
}

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string label_value(std::string_view value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        // A line feed cannot just get a backslash in front like the other two: the raw character
        // would still end the sample's line. It is replaced by a backslash and the letter n.
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Figures to three decimals of the unit they were measured in (a microsecond, a kilobit per second),
// as the command line writes them; more digits would be binary rounding, not measurement.
std::optional<double> seconds_of(const std::optional<double>& ms)
{
    if (!ms) return std::nullopt;
    // Rounds in whole microseconds, then divides once: 12.3456 ms becomes 12345.6, then 12346,
    // then 0.012346 s. Multiplying by 0.001 after rounding could bring back the long binary tail.
    return std::round(*ms * 1000.0) / 1e6;
}

std::optional<double> bits_of(const std::optional<double>& mbps)
{
    if (!mbps) return std::nullopt;
    // The same in kilobits: 93.4567 Mbit/s becomes 93456.7, then 93457, then 93457000 bit/s.
    return std::round(*mbps * 1000.0) * 1000.0;
}

// A run without a working row gives no value rather than 0, which would read as a perfect latency.
std::optional<double> working_seconds(const std::optional<history::WorkingRow>& working)
{
    return working ? seconds_of(working->working_latency_ms) : std::nullopt;
}

std::optional<double> capacity_bits(const std::optional<history::WorkingRow>& working)
{
    return working ? bits_of(working->capacity_mbps) : std::nullopt;
}

// One gauge of the last results: its name, what it means, and its value in a run.
struct ResultGauge {
    std::string_view name;
    std::string_view help;
    // None means that the run has no such figure; `last_results_text` then writes no sample for
    // it.
    std::function<std::optional<double>(const history::RunRow&)> value;
};

const std::array<ResultGauge, 12>& result_gauges()
{
    // Built on the first call, which the language makes safe between threads, and then shared by
    // reference. The size must match the rows: a missing one would leave an empty `value`, which
    // throws when called.
    static const std::array<ResultGauge, 12> gauges { {
        { "brisklane_last_result_success",
            "1 when the probe's last run completed, 0 when it failed or stopped.",
            [](const history::RunRow& run) { return run.status == history::RunStatus::Done ? 1.0 : 0.0; } },
        { "brisklane_last_result_timestamp_seconds",
            "When the probe's last run ended, in seconds since 1970 (UTC).",
            [](const history::RunRow& run) { return static_cast<double>(run.ended_unix_ms) / 1000.0; } },
        { "brisklane_last_result_latency_seconds", "Idle latency of the last run.",
            [](const history::RunRow& run) { return seconds_of(run.latency_ms); } },
        { "brisklane_last_result_jitter_seconds", "Jitter of the last run.",
            [](const history::RunRow& run) { return seconds_of(run.jitter_ms); } },
        { "brisklane_last_result_download_bits_per_second", "Download rate of the last run.",
            [](const history::RunRow& run) { return bits_of(run.download_mbps); } },
        { "brisklane_last_result_upload_bits_per_second", "Upload rate of the last run.",
            [](const history::RunRow& run) { return bits_of(run.upload_mbps); } },
        { "brisklane_last_result_download_loaded_latency_seconds",
            "Latency beside the last run's download, on one connection.",
            [](const history::RunRow& run) { return seconds_of(run.download_loaded_latency_ms); } },
        { "brisklane_last_result_upload_loaded_latency_seconds",
            "Latency beside the last run's upload, on one connection.",
            [](const history::RunRow& run) { return seconds_of(run.upload_loaded_latency_ms); } },
        { "brisklane_last_result_download_working_latency_seconds",
            "Working latency of the last run's download under full load, when measured.",
            [](const history::RunRow& run) { return working_seconds(run.download_working); } },
        { "brisklane_last_result_upload_working_latency_seconds",
            "Working latency of the last run's upload under full load, when measured.",
            [](const history::RunRow& run) { return working_seconds(run.upload_working); } },
        { "brisklane_last_result_download_capacity_bits_per_second",
            "Download capacity of the last run under full load, when measured.",
            [](const history::RunRow& run) { return capacity_bits(run.download_working); } },
        { "brisklane_last_result_upload_capacity_bits_per_second",
            "Upload capacity of the last run under full load, when measured.",
            [](const history::RunRow& run) { return capacity_bits(run.upload_working); } },
    } };
    return gauges;
}

// Without braces, so that the verdict can add a label of its own. Both values come from the run
// and must be escaped, or a quote in a probe's name would break the line.
std::string result_labels(const history::RunRow& run)
{
    return "probe=\"" + label_value(run.probe) + "\",target=\"" + label_value(run.download_url) + "\"";
}

} // namespace

std::optional<Refusal> refusal_of(unsigned status_code)
{
    switch (status_code) {
    case 400:
        return Refusal::BadRequest;
    case 408:
        return Refusal::Timeout;
    case 413:
        return Refusal::TooLarge;
    case 414:
        return Refusal::UriTooLong;
    case 431:
        return Refusal::HeadTooLarge;
    // 503 lands here too: the caps are not told from a status. `SpeedServer::serve` counts
    // `ClientCap`, and `Cap` over TLS, itself.
    default:
        return std::nullopt;
    }
}

std::string metrics_text(const ServerMetrics& metrics)
{
    std::string text;
    family(text, "brisklane_server_test_requests_total", "counter",
        "Downloads and uploads of a speed test answered (a test is many of them).");
    sample(text, "brisklane_server_test_requests_total", "direction=\"download\"", metrics.downloads.read());
    sample(text, "brisklane_server_test_requests_total", "direction=\"upload\"", metrics.uploads.read());
    family(text, "brisklane_server_transferred_bytes_total", "counter",
        "Body bytes of the tests: sent for downloads, received for uploads.");
    sample(text, "brisklane_server_transferred_bytes_total", "direction=\"download\"",
        metrics.sent_bytes.read());
    sample(text, "brisklane_server_transferred_bytes_total", "direction=\"upload\"",
        metrics.received_bytes.read());
    family(text, "brisklane_server_open_connections", "gauge", "Connections open now.");
    // Not through `sample`, which takes an unsigned value: a gauge of -1 would show as
    // 18446744073709551615. Below zero it is shown as 0.
    text.append("brisklane_server_open_connections ")
        .append(std::to_string(
            std::max<std::int64_t>(0, metrics.open_connections.load(std::memory_order_relaxed))))
        .append("\n");
    family(text, "brisklane_server_refused_total", "counter",
        "Requests and connections turned away, by cause: cap (503, the server's connection cap), client_cap "
        "(a client's share of connections), bad_request (400), timeout (408), too_large (413), uri_too_long "
        "(414), head_too_large (431).");
    // Causes still at zero are written too, so that each series exists before its first refusal.
    // The index is the enum's value, the same one `ServerMetrics::refuse` uses.
    for (const auto& [cause, name] : refusal_names)
        sample(text, "brisklane_server_refused_total", "cause=\"" + std::string(name) + "\"",
            metrics.refused[static_cast<std::size_t>(cause)].read());
    family(text, "brisklane_server_tls_handshakes_total", "counter", "TLS handshakes completed.");
    sample(text, "brisklane_server_tls_handshakes_total", "", metrics.tls_handshakes.read());
    family(text, "brisklane_server_tls_handshake_failures_total", "counter",
        "TLS handshakes that failed, plain HTTP sent to the https port included.");
    sample(text, "brisklane_server_tls_handshake_failures_total", "", metrics.tls_failures.read());
    family(
        text, "brisklane_server_results_stored_total", "counter", "Runs posted to the history and stored.");
    sample(text, "brisklane_server_results_stored_total", "", metrics.results_stored.read());
    family(text, "brisklane_server_results_refused_total", "counter",
        "Runs posted to the history and refused (bad field, token, gate, limit or store unavailable).");
    sample(text, "brisklane_server_results_refused_total", "", metrics.results_refused.read());
    return text;
}

std::string last_results_text(const std::vector<LastResult>& results, std::int64_t now_unix_ms)
{
    std::string text;
    // With no results not even the HELP and TYPE lines are written.
    if (results.empty()) return text;
    // Gauges outside, results inside: the other way round would scatter each family's samples
    // among the others.
    for (const auto& gauge : result_gauges()) {
        family(text, gauge.name, "gauge", gauge.help);
        for (const auto& result : results)
            if (const auto value = gauge.value(result.run))
                text.append(gauge.name)
                    .append("{")
                    .append(result_labels(result.run))
                    .append("} ")
                    .append(number_text(*value))
                    .append("\n");
    }
    family(text, "brisklane_run_verdict", "gauge",
        "1 for each run as the history's alert rule judged it (verdict good or bad), stamped with the run's "
        "end, so that count_over_time counts runs; given for half an hour after the run.");
    for (const auto& result : results) {
        // A run exactly 1,800,000 ms old is still given, and one a millisecond older is not. One
        // that ended after `now_unix_ms`, by another clock, has a negative age and is given. A
        // skipped run gets no verdict, though its gauges above are still written.
        if (now_unix_ms - result.run.ended_unix_ms > judged_run_ms
            || result.run.status == history::RunStatus::Skipped)
            continue;
        // The last field is the sample's own time, in milliseconds as the format wants it; the
        // gauges above have none and take the time of the scrape.
        text.append("brisklane_run_verdict{")
            .append(result_labels(result.run))
            .append(",verdict=\"")
            .append(result.bad ? "bad" : "good")
            .append("\"} 1 ")
            .append(std::to_string(result.run.ended_unix_ms))
            .append("\n");
    }
    return text;
}

} // namespace brisklane::server
