/*
 * Writes one RunRecord as a JSON line, a CSV line or Prometheus text. Two constant tables describe
 * the fields: fields_of picks the rows for a run, value_of reads each into a FieldValue, and the
 * writer that format_run chose visits that variant to give each type its own text. Fractional
 * figures go through to_decimals, which keeps the formats in agreement, and written_figure offers
 * the same rounding to other code. The order of the tables is the order of the output, and
 * csv_header matches csv_line because both use fields_of.
 */
#include "cli/run_report.hpp"

#include "engine/rpm/responsiveness_stage.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brisklane::cli {

namespace {

// A type of its own lets the writers tell a time from a number: JSON and CSV print a date,
// Prometheus the seconds since the epoch.
struct Timestamp {
    std::chrono::system_clock::time_point at;
};

// One field's value in a run; none when the run has no such figure.
using FieldValue = std::variant<std::monostate, double, std::uint64_t, std::string, Timestamp>;

// A figure of the results, or something else known about the run.
using FieldSource = std::variant<double TestResults::*, std::optional<double> TestResults::*,
    std::uint64_t TestResults::*, FieldValue (*)(const RunRecord&)>;

// One figure of a report. Every machine format is written from the one list below, so a new
// figure is one more row there.
struct Field {
    std::string_view name; // the JSON key and the CSV column
    // Either a pointer to a member of TestResults or a function of the whole run, for what lies
    // outside the figures. A new kind of source needs its own branch in value_of.
    FieldSource source;
    // The stage that measures the figure; none for what is known of every run.
    bool engine::MeasuredStages::*stage = nullptr;
    // The Prometheus gauge, whose value is the field's times `to_base_unit` (counts are in their
    // base unit already). A field without one (a URL) becomes a label of every gauge instead.
    std::string_view metric = {};
    double to_base_unit = 1.0;
    std::string_view help = {};
};

FieldValue started_at(const RunRecord& run)
{
    return Timestamp { run.started };
}
FieldValue download_url(const RunRecord& run)
{
    return run.config.download_url;
}
FieldValue upload_url(const RunRecord& run)
{
    return run.config.upload_url;
}
FieldValue duration_secs(const RunRecord& run)
{
    // Without run_asked the field has no value: null in JSON, an empty cell in CSV and no gauge in
    // Prometheus.
    if (!run.run_asked) return std::monostate {};
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(run.config.phase_duration).count());
}

using Stages = engine::MeasuredStages;
using Direction = std::optional<WorkingSnapshot> WorkingResults::*;

// The working-conditions figures of one direction, none when it did not finish.
template<Direction direction>
const WorkingSnapshot* figures_of(const RunRecord& run)
{
    // One nullptr covers both a run without the stage and a direction that did not finish, so
    // callers need a single test. The pointer leads into the run's own results and is valid only
    // as long as they are.
    if (run.responsiveness == nullptr || !(run.responsiveness->*direction)) return nullptr;
    return &*(run.responsiveness->*direction);
}
// The direction is a template argument, not a parameter, so that each instance has the plain
// signature that FieldSource holds: capacity_mbps<down> and capacity_mbps<up> are two functions of
// one type.
template<Direction direction>
FieldValue capacity_mbps(const RunRecord& run)
{
    const auto* figures = figures_of<direction>(run);
    if (figures == nullptr) return std::monostate {};
    return figures->capacity_mbps;
}
template<Direction direction>
FieldValue load_connections(const RunRecord& run)
{
    const auto* figures = figures_of<direction>(run);
    if (figures == nullptr) return std::monostate {};
    // The variant has one integer type, and the cast selects it whatever the type of `connections`
    // is.
    return static_cast<std::uint64_t>(figures->connections);
}
template<Direction direction>
FieldValue rpm(const RunRecord& run)
{
    const auto* figures = figures_of<direction>(run);
    // A direction can have a capacity and still no rpm, so the optional is tested apart from the
    // snapshot.
    if (figures == nullptr || !figures->rpm) return std::monostate {};
    return *figures->rpm;
}
template<Direction direction>
FieldValue rpm_confidence(const RunRecord& run)
{
    const auto* figures = figures_of<direction>(run);
    // Tied to rpm, not to the snapshot alone: a confidence without the figure it belongs to would
    // mislead, so both fields are empty together.
    if (figures == nullptr || !figures->rpm) return std::monostate {};
    return std::string(engine::confidence_name(figures->confidence));
}
template<Direction direction>
FieldValue working_latency_ms(const RunRecord& run)
{
    const auto* figures = figures_of<direction>(run);
    if (figures == nullptr || !figures->working_latency_ms) return std::monostate {};
    return *figures->working_latency_ms;
}
constexpr Direction down = &WorkingResults::download;
constexpr Direction up = &WorkingResults::upload;

// This factor and the next must be powers of ten, since base_unit_decimals turns them into a shift
// of the decimal point.
constexpr double seconds_per_ms = 1e-3;
constexpr double bits_per_megabit = 1e6;

// The last JSON field and CSV column, after the figures: why the run ended early, if it did.
constexpr std::string_view error_field = "error";

// clang-format off
const std::array fields {
    Field { "timestamp", &started_at, nullptr, "brisklane_last_run_timestamp_seconds", 1.0, "When the last run started, in seconds since the Unix epoch." },
    Field { "latency_ms", &TestResults::latency_ms, &Stages::latency, "brisklane_latency_seconds", seconds_per_ms, "Median time to the response head of an idle probe, server processing taken out." },
    Field { "jitter_ms", &TestResults::jitter_ms, &Stages::latency, "brisklane_jitter_seconds", seconds_per_ms, "Mean difference between consecutive idle latency samples." },
    Field { "download_loaded_latency_ms", &TestResults::download_loaded_latency_ms, &Stages::download, "brisklane_download_loaded_latency_seconds", seconds_per_ms, "Median latency of one connection's probes while the download ran over one connection (not a full load)." },
    Field { "download_loaded_jitter_ms", &TestResults::download_loaded_jitter_ms, &Stages::download, "brisklane_download_loaded_jitter_seconds", seconds_per_ms, "Mean difference between consecutive probes taken while the download ran." },
    Field { "upload_loaded_latency_ms", &TestResults::upload_loaded_latency_ms, &Stages::upload, "brisklane_upload_loaded_latency_seconds", seconds_per_ms, "Median latency of one connection's probes while the upload ran over one connection (not a full load)." },
    Field { "upload_loaded_jitter_ms", &TestResults::upload_loaded_jitter_ms, &Stages::upload, "brisklane_upload_loaded_jitter_seconds", seconds_per_ms, "Mean difference between consecutive probes taken while the upload ran." },
    Field { "download_mbps", &TestResults::download_mbps, &Stages::download, "brisklane_download_bits_per_second", bits_per_megabit, "Download rate, the 90th percentile of the per-request rates." },
    Field { "upload_mbps", &TestResults::upload_mbps, &Stages::upload, "brisklane_upload_bits_per_second", bits_per_megabit, "Upload rate, the 90th percentile of the per-request rates." },
    Field { "download_bytes", &TestResults::download_bytes, &Stages::download, "brisklane_download_bytes", 1.0, "Body bytes received in the download phase." },
    Field { "upload_bytes", &TestResults::upload_bytes, &Stages::upload, "brisklane_upload_bytes", 1.0, "Body bytes sent in the upload phase." },
    Field { "download_url", &download_url },
    Field { "upload_url", &upload_url },
    Field { "duration_secs", &duration_secs, nullptr, "brisklane_phase_duration_seconds", 1.0, "Time budget of each transfer phase." },
};

// After the others, so that the columns of a run without the stage stay as they are.
const std::array responsiveness_fields {
    Field { "download_capacity_mbps", &capacity_mbps<down>, nullptr, "brisklane_download_capacity_bits_per_second", bits_per_megabit, "Download capacity over several connections, the moving average of their aggregate goodput." },
    Field { "download_connections", &load_connections<down>, nullptr, "brisklane_download_load_connections", 1.0, "Load connections open at the end of the download's working-conditions test." },
    Field { "download_rpm", &rpm<down>, nullptr, "brisklane_download_rpm", 1.0, "Responsiveness under a saturating download, in round trips per minute." },
    Field { "download_rpm_confidence", &rpm_confidence<down>, nullptr, "brisklane_download_rpm_confidence", 1.0, "Confidence in the download's responsiveness: 0 Low, 1 Medium, 2 High." },
    Field { "download_working_latency_ms", &working_latency_ms<down>, nullptr, "brisklane_download_working_latency_seconds", seconds_per_ms, "The round trip that the download's responsiveness stands for." },
    Field { "upload_capacity_mbps", &capacity_mbps<up>, nullptr, "brisklane_upload_capacity_bits_per_second", bits_per_megabit, "Upload capacity over several connections, the moving average of their aggregate goodput." },
    Field { "upload_connections", &load_connections<up>, nullptr, "brisklane_upload_load_connections", 1.0, "Load connections open at the end of the upload's working-conditions test." },
    Field { "upload_rpm", &rpm<up>, nullptr, "brisklane_upload_rpm", 1.0, "Responsiveness under a saturating upload, in round trips per minute." },
    Field { "upload_rpm_confidence", &rpm_confidence<up>, nullptr, "brisklane_upload_rpm_confidence", 1.0, "Confidence in the upload's responsiveness: 0 Low, 1 Medium, 2 High." },
    Field { "upload_working_latency_ms", &working_latency_ms<up>, nullptr, "brisklane_upload_working_latency_seconds", seconds_per_ms, "The round trip that the upload's responsiveness stands for." },
};
// clang-format on

// The fields of a run: the working-conditions ones only when that stage was asked for.
std::vector<const Field*> fields_of(bool responsiveness)
{
    // The pointers lead into the constant tables, so they stay valid after the return. `fields`
    // must come first: csv_line knows the first cell by the address of its first element.
    std::vector<const Field*> chosen;
    for (const auto& field : fields)
        chosen.push_back(&field);
    if (responsiveness)
        for (const auto& field : responsiveness_fields)
            chosen.push_back(&field);
    return chosen;
}

// A confidence is a word in JSON and CSV; a gauge holds its rank.
std::string confidence_rank(std::string_view word)
{
    if (word == "Low") return "0";
    if (word == "Medium") return "1";
    if (word == "High") return "2";
    // An unknown word gives an empty text, for which prometheus_text writes no gauge.
    return {};
}

FieldValue value_of(const Field& field, const RunRecord& run)
{
    // Tested before the figure is read, because a plain double or count holds some number even
    // when its stage did not finish. Fields without a stage skip this test and can still come out
    // empty through their function.
    if (field.stage && !(run.measured.*field.stage)) return std::monostate {};
    const TestResults& figures = run.measured.figures;
    return std::visit(
        [&run, &figures]<class Source>(Source source) -> FieldValue {
            // Must stand before the general member branch, which would match a pointer to an
            // optional as well.
            if constexpr (std::is_same_v<Source, std::optional<double> TestResults::*>) {
                if (!(figures.*source)) return std::monostate {};
                return *(figures.*source);
            } else if constexpr (std::is_member_object_pointer_v<Source>) {
                return figures.*source;
            } else {
                // What is left is the function pointer. It gets the whole run, since it may read
                // the config or the working-conditions results.
                return source(run);
            }
        },
        field.source);
}

std::string rfc3339(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    // floor rounds toward the past where a duration_cast would round toward zero, so times before
    // 1970 come out right too: half a second before the epoch gives 1969-12-31T23:59:59Z. The
    // clock counts Unix time, hence the Z for UTC.
    const auto second = floor<seconds>(at);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss time(second - day);
    // A date with a four-digit year takes 20 characters and the terminator, so 32 leave room for a
    // longer year.
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    return text.data();
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point at)
{
    // Rounded down as in rfc3339, so that the gauge and the JSON timestamp name the same second.
    return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The decimals of written_figure.
constexpr int figure_decimals = 3;

// `value` to `decimals` places, as the double nearest that decimal, whose shortest text is it.
double to_decimals(double value, int decimals)
{
    // The rounding goes through text: 12.34567 to three places is printed as 12.346 and read back
    // as the nearest double. Scaling, rounding and dividing could end on a neighbouring double
    // with a long tail of digits.
    std::array<char, 64> text {};
    const int length = std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    // snprintf returns the length it needed, so 64 or more means that the text was cut. Such a
    // number, with 60 or more digits before the point at three decimals, is returned unrounded.
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return value;
    double rounded = value;
    // from_chars leaves its target alone when it fails, which is why `rounded` starts as `value`.
    std::from_chars(text.data(), text.data() + length, rounded);
    return rounded;
}

// The decimals of a figure in its base unit: three of milliseconds are six of seconds, three of
// megabits none of bits.
int base_unit_decimals(double to_base_unit)
{
    // For 1e-3 the logarithm is -3, which gives 3 + 3 = 6 decimals; for 1e6 it is 6, and 3 - 6 =
    // -3 is raised to 0; for 1.0 the three decimals stay. lround guards against a logarithm a hair
    // below the whole number, which a bare cast would cut to the wrong one.
    const auto shift = static_cast<int>(std::lround(std::log10(to_base_unit)));
    return std::max(0, figure_decimals - shift);
}

// The shortest text that reads back as the same number.
template<class Number>
std::string number_text(Number value)
{
    // Room for the shortest text of any double (24 characters at most) or 64-bit integer (20), so
    // the error code is not looked at. to_chars writes no terminator, hence the string built from
    // a range. A double takes the exponent form when that is shorter: 100000000.0 becomes 1e+08.
    std::array<char, 32> text {};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

std::string json_line(const RunRecord& run)
{
    // ordered_json keeps the keys in the order they are added, which is the order of the tables;
    // the plain json type would sort them.
    nlohmann::ordered_json document;
    for (const auto* chosen : fields_of(run.responsiveness != nullptr)) {
        const Field& field = *chosen;
        // The key is created here even if the field has no value, so runs with the same set of
        // fields have the same keys. The reference is used only in this pass, as adding the next
        // key may move the stored elements.
        auto& slot = document[std::string(field.name)];
        std::visit(
            [&slot]<class Value>(const Value& value) {
                if constexpr (std::is_same_v<Value, std::monostate>)
                    slot = nullptr;
                else if constexpr (std::is_same_v<Value, Timestamp>)
                    slot = rfc3339(value.at);
                else if constexpr (std::is_same_v<Value, double>)
                    slot = to_decimals(value, figure_decimals);
                else
                    slot = value;
            },
            value_of(field, run));
    }
    // Present in every line, as null when the run completed, so a reader can test this one key.
    document[std::string(error_field)] = run.error ? nlohmann::ordered_json(*run.error) : nullptr;
    // dump without an indent writes no line breaks and escapes those inside strings, so one run
    // stays on one line.
    return document.dump() + '\n';
}

// Quoted only when a cell needs it: a comma, a quote or a line break inside.
std::string csv_cell(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string cell = "\"";
    for (const char c : text) {
        // A quote inside the cell is doubled: a"b becomes "a""b".
        if (c == '"') cell += '"';
        cell += c;
    }
    cell += '"';
    return cell;
}

std::string csv_line(const RunRecord& run)
{
    std::string line;
    for (const auto* chosen : fields_of(run.responsiveness != nullptr)) {
        const Field& field = *chosen;
        // A comma goes before every cell but the first, also when the cell is empty; otherwise the
        // later values would slide under the wrong columns.
        if (&field != fields.data()) line += ',';
        line += std::visit(
            []<class Value>(const Value& value) -> std::string {
                if constexpr (std::is_same_v<Value, std::monostate>)
                    return {};
                else if constexpr (std::is_same_v<Value, Timestamp>)
                    return rfc3339(value.at);
                else if constexpr (std::is_same_v<Value, std::string>)
                    return csv_cell(value);
                else if constexpr (std::is_same_v<Value, double>)
                    return number_text(to_decimals(value, figure_decimals));
                else
                    return number_text(value);
            },
            value_of(field, run));
    }
    // The error goes last, under the column that csv_header puts there; a run without one ends in
    // an empty cell.
    return line + ',' + csv_cell(run.error.value_or("")) + '\n';
}

// A label value may hold anything; the format escapes exactly these three.
std::string label_value(std::string_view text)
{
    std::string escaped;
    for (const char c : text) {
        // The backslash needs escaping as well: a value that ends in one would otherwise swallow
        // the closing quote of the label.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Appends the three lines of a gauge with one sample. `labels` is either empty or complete with
// its braces, and `value` is ready text. The help goes in unescaped, so it must hold no backslash
// or line break.
void add_gauge(std::string& text, std::string_view metric, std::string_view help, const std::string& labels,
    const std::string& value)
{
    text.append("# HELP ").append(metric).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(metric).append(" gauge\n");
    text.append(metric).append(labels).append(" ").append(value).append("\n");
}

std::string prometheus_text(const RunRecord& run)
{
    std::string labels;
    // The labels are built first, as all the gauges below carry them. Searching `fields` alone is
    // enough while every row of responsiveness_fields has a metric. The result looks like
    // {download_url="...",upload_url="..."}.
    for (const auto& field : fields) {
        if (!field.metric.empty()) continue;
        const auto value = value_of(field, run);
        if (const auto* text = std::get_if<std::string>(&value))
            labels.append(labels.empty() ? "{" : ",")
                .append(field.name)
                .append("=\"")
                .append(label_value(*text))
                .append("\"");
    }
    if (!labels.empty()) labels += '}';

    std::string text;
    // Any error text counts as a failure here, that of a cancelled run included.
    add_gauge(text, "brisklane_last_run_success", "1 when the last run completed, 0 when it failed.", labels,
        run.error ? "0" : "1");
    // An info-style gauge: the text cannot be a value, so it is a label of a sample that is always 1.
    if (run.error) {
        // With labels present the closing brace is cut off, a comma takes its place and the error
        // label closes the set again; without them a new brace is opened. The error is made stable
        // before it is escaped, since Prometheus keeps a time series for each distinct label
        // value.
        const auto with_error
            = (labels.empty() ? std::string("{") : labels.substr(0, labels.size() - 1) + ",") + "error=\""
            + label_value(stable_error_label(*run.error)) + "\"}";
        add_gauge(text, "brisklane_last_run_error",
            "Always 1; its error label holds the failure that ended the last run, which did not complete.",
            with_error, "1");
    }
    for (const auto* chosen : fields_of(run.responsiveness != nullptr)) {
        const Field& field = *chosen;
        if (field.metric.empty()) continue;
        // A double is rounded twice: first to the decimals that JSON and CSV show, then after the
        // multiplication, which can bring in binary noise. So 25.1234 ms becomes 25.123, and in
        // seconds, at six decimals, 0.025123.
        const auto value = std::visit(
            [&field]<class Value>(const Value& v) -> std::string {
                // A string that gets this far is taken for a confidence word. A new text field
                // with a metric would need a case of its own, or its gauge would be left out.
                if constexpr (std::is_same_v<Value, std::monostate>)
                    return {};
                else if constexpr (std::is_same_v<Value, std::string>)
                    return confidence_rank(v);
                else if constexpr (std::is_same_v<Value, Timestamp>)
                    return number_text(unix_seconds(v.at));
                else if constexpr (std::is_same_v<Value, std::uint64_t>)
                    return number_text(v);
                else
                    return number_text(to_decimals(to_decimals(v, figure_decimals) * field.to_base_unit,
                        base_unit_decimals(field.to_base_unit)));
            },
            value_of(field, run));
        // A figure that was not measured gets no sample at all, as a 0 would read like a
        // measurement.
        if (!value.empty()) add_gauge(text, field.metric, field.help, labels, value);
    }
    return text;
}

} // namespace

// Rounding a second time changes nothing, so a figure that was stored this way can be formatted
// again: 93.45678 gives 93.457, and so does 93.457.
double written_figure(double value)
{
    return to_decimals(value, figure_decimals);
}

std::string stable_error_label(std::string_view text)
{
    // Copies the text but drops the value of each cb parameter and keeps its name: ?a=1&cb=123&b=2
    // becomes ?a=1&cb=&b=2. `at` is the first character not dealt with yet, and it moves on by at
    // least three with each match, so the loop ends.
    std::string stable;
    std::size_t at = 0;
    for (;;) {
        const auto found = text.find("cb=", at);
        if (found == std::string_view::npos) break;
        const std::size_t value = found + 3;
        // Done before the check below, so that in both cases the text is copied up to and
        // including the equals sign.
        stable.append(text.substr(at, value - at));
        // Only a query parameter of that name: after "?" or "&".
        if (found == 0 || (text[found - 1] != '?' && text[found - 1] != '&')) {
            // The match was the tail of a longer name, as in abcb=7, or no parameter at all:
            // nothing is dropped and the search goes on behind it.
            at = value;
            continue;
        }
        // The value ends at the next parameter, a fragment, or a character that closes the URL
        // within a message, so the words after it are kept. Without such a character find_first_of
        // gives npos, which min brings down to the size; substr would throw on a start beyond the
        // end.
        at = std::min(text.find_first_of("&#) \n\"", value), text.size());
    }
    return stable.append(text.substr(at));
}

std::string csv_header(bool responsiveness)
{
    // `responsiveness` must be true exactly when the runs below the header have working-conditions
    // results, or the columns will not fit the cells. No line break is added here, while each row
    // brings its own.
    std::string line;
    for (const auto* field : fields_of(responsiveness))
        line.append(field->name).append(",");
    return line.append(error_field);
}

std::string format_run(MachineFormat format, const RunRecord& run)
{
    switch (format) {
    case MachineFormat::Json:
        return json_line(run);
    case MachineFormat::Csv:
        return csv_line(run);
    case MachineFormat::Prometheus:
        return prometheus_text(run);
    }
    // Reached only by a value outside the three formats, which gives an empty text. The three
    // writers end their text with a line break.
    return {};
}

} // namespace brisklane::cli
