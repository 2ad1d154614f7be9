/*
 * Turns runs into JSON lines and CSV rows and back again, and converts the times and URLs that go
 * with them. One table pairs each exported name with a getter and a setter that pass values as
 * nlohmann::json. The writers walk the table in order, while the reader looks each name up in a
 * parsed object, so there the order of keys does not matter and unknown keys are passed over.
 * Setters may throw on a value they cannot convert, and the two reading functions turn that into a
 * failed Result. The table has no entry for source or client_address, so an export does not carry
 * them.
 */
#include "history/run_json.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace brisklane::history {

namespace {

// The export's fields in order, with how each is read from and written to a run; both the JSON
// and the CSV export follow it, so the two never disagree.
struct ExportField {
    // Serves as JSON key and as CSV heading. The heading is written without quoting, so a name
    // must hold no comma, quote or line break.
    const char* name;
    nlohmann::json (*get)(const RunRow&);
    void (*set)(RunRow&, const nlohmann::json&);
};

template<class T>
nlohmann::json optional_json(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template<class T>
std::optional<T> optional_from(const nlohmann::json& value)
{
    if (value.is_null()) return std::nullopt;
    return value.get<T>();
}

// Together with the std::optional overload below, this lets working_field take a plain or an
// optional member alike: for an optional the more specialised template wins, and an empty one
// becomes null. The any_from pair works the same way.
template<class T>
nlohmann::json any_json(const T& value)
{
    return nlohmann::json(value);
}

template<class T>
nlohmann::json any_json(const std::optional<T>& value)
{
    return optional_json(value);
}

template<class T>
void any_from(T& slot, const nlohmann::json& value)
{
    slot = value.get<T>();
}

template<class T>
void any_from(std::optional<T>& slot, const nlohmann::json& value)
{
    slot = optional_from<T>(value);
}

// The times of an export; a damaged one ends the import of its line.
std::int64_t exported_time(const nlohmann::json& value)
{
    const auto text = value.get<std::string>();
    const auto time = utc_time(text);
    if (!time) throw std::runtime_error("not a UTC time (2026-05-04T07:30:00Z): " + text);
    return *time;
}

// One name gives both the exported key and the RunRow member, so renaming such a member also
// renames its field in the exports.
#define BRISKLANE_OPTIONAL_FIELD(name, type)                                                                 \
    ExportField                                                                                              \
    {                                                                                                        \
#name, [](const RunRow& row) { return optional_json(row.name); },                                    \
            [](RunRow & row, const nlohmann::json& value) { row.name = optional_from<type>(value); }         \
    }

// One direction's working-conditions figure; the whole direction is none when its capacity is.
template<auto Direction, auto Member>
ExportField working_field(const char* name)
{
    // Direction and Member are template arguments, so the lambdas need no capture and still
    // convert to the plain function pointers ExportField holds.
    return ExportField { name,
        [](const RunRow& row) {
            const auto& working = row.*Direction;
            return working ? any_json((*working).*Member) : nlohmann::json(nullptr);
        },
        [](RunRow& row, const nlohmann::json& value) {
            // Null leaves the direction alone: with all five fields null it stays none. The first
            // field that is not null creates it, and the others keep WorkingRow's defaults until
            // their own setters run.
            if (value.is_null()) return;
            auto& working = row.*Direction;
            if (!working) working = WorkingRow {};
            any_from((*working).*Member, value);
        } };
}

const std::vector<ExportField>& export_fields()
{
    // Built once, on the first call; moving an entry moves its CSV column. Setters here that call
    // value.get directly throw on null, while the BRISKLANE_OPTIONAL_FIELD ones store none.
    static const std::vector<ExportField> all {
        { "run_id", [](const RunRow& row) { return nlohmann::json(std::to_string(row.run_id)); },
            [](RunRow& row, const nlohmann::json& value) {
                // The id travels as a string, which keeps each digit even in JSON readers that
                // hold numbers as doubles, exact only up to 2^53. A JSON number here throws, as
                // does text that does not fit 64 bits.
                row.run_id = std::stoll(value.get<std::string>());
            } },
        { "started", [](const RunRow& row) { return nlohmann::json(rfc3339_ms(row.started_unix_ms)); },
            [](RunRow& row, const nlohmann::json& value) { row.started_unix_ms = exported_time(value); } },
        { "ended", [](const RunRow& row) { return nlohmann::json(rfc3339_ms(row.ended_unix_ms)); },
            [](RunRow& row, const nlohmann::json& value) { row.ended_unix_ms = exported_time(value); } },
        { "probe", [](const RunRow& row) { return nlohmann::json(row.probe); },
            [](RunRow& row, const nlohmann::json& value) { row.probe = value.get<std::string>(); } },
        { "status", [](const RunRow& row) { return nlohmann::json(status_name(row.status)); },
            [](RunRow& row, const nlohmann::json& value) {
                // An unknown name is taken as Failed and does not end the import; a value that is
                // not a string does.
                row.status = status_from_name(value.get<std::string>()).value_or(RunStatus::Failed);
            } },
        BRISKLANE_OPTIONAL_FIELD(latency_ms, double),
        BRISKLANE_OPTIONAL_FIELD(jitter_ms, double),
        BRISKLANE_OPTIONAL_FIELD(download_loaded_latency_ms, double),
        BRISKLANE_OPTIONAL_FIELD(download_loaded_jitter_ms, double),
        BRISKLANE_OPTIONAL_FIELD(upload_loaded_latency_ms, double),
        BRISKLANE_OPTIONAL_FIELD(upload_loaded_jitter_ms, double),
        BRISKLANE_OPTIONAL_FIELD(download_mbps, double),
        BRISKLANE_OPTIONAL_FIELD(upload_mbps, double),
        BRISKLANE_OPTIONAL_FIELD(download_bytes, std::int64_t),
        BRISKLANE_OPTIONAL_FIELD(upload_bytes, std::int64_t),
        working_field<&RunRow::download_working, &WorkingRow::capacity_mbps>("download_capacity_mbps"),
        working_field<&RunRow::download_working, &WorkingRow::connections>("download_connections"),
        working_field<&RunRow::download_working, &WorkingRow::rpm>("download_rpm"),
        working_field<&RunRow::download_working, &WorkingRow::confidence>("download_rpm_confidence"),
        working_field<&RunRow::download_working, &WorkingRow::working_latency_ms>(
            "download_working_latency_ms"),
        working_field<&RunRow::upload_working, &WorkingRow::capacity_mbps>("upload_capacity_mbps"),
        working_field<&RunRow::upload_working, &WorkingRow::connections>("upload_connections"),
        working_field<&RunRow::upload_working, &WorkingRow::rpm>("upload_rpm"),
        working_field<&RunRow::upload_working, &WorkingRow::confidence>("upload_rpm_confidence"),
        working_field<&RunRow::upload_working, &WorkingRow::working_latency_ms>("upload_working_latency_ms"),
        { "download_url", [](const RunRow& row) { return nlohmann::json(row.download_url); },
            [](RunRow& row, const nlohmann::json& value) { row.download_url = value.get<std::string>(); } },
        { "upload_url", [](const RunRow& row) { return nlohmann::json(row.upload_url); },
            [](RunRow& row, const nlohmann::json& value) { row.upload_url = value.get<std::string>(); } },
        { "interface", [](const RunRow& row) { return nlohmann::json(row.interface_name); },
            [](RunRow& row, const nlohmann::json& value) { row.interface_name = value.get<std::string>(); } },
        { "ip_version", [](const RunRow& row) { return nlohmann::json(row.ip_version); },
            [](RunRow& row, const nlohmann::json& value) { row.ip_version = value.get<int>(); } },
        { "program_version", [](const RunRow& row) { return nlohmann::json(row.program_version); },
            [](RunRow& row, const nlohmann::json& value) {
                row.program_version = value.get<std::string>();
            } },
        BRISKLANE_OPTIONAL_FIELD(error, std::string),
    };
    return all;
}

#undef BRISKLANE_OPTIONAL_FIELD

// Strings are taken as they are, since dump would add JSON quotes and escapes. A cell with a
// comma, quote or line break is wrapped in quotes and its own quotes doubled: a,"b" becomes
// "a,""b""". Null and an empty string both give an empty cell.
std::string export_csv_cell(const nlohmann::json& value)
{
    if (value.is_null()) return {};
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

std::string run_json_line(const RunRow& row)
{
    // ExportField order is the export's, not the alphabet's: ordered_json keeps it.
    nlohmann::ordered_json object;
    for (const auto& field : export_fields())
        object[field.name] = field.get(row);
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
    // run stays one line. With the replace handler, bytes that are not valid UTF-8 become U+FFFD;
    // the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string history_csv_header()
{
    std::string line;
    for (const auto& field : export_fields()) {
        if (!line.empty()) line += ',';
        line += field.name;
    }
    line += '\n';
    return line;
}

std::string run_csv_line(const RunRow& row)
{
    std::string line;
    // A flag, where the header tests line.empty(): a cell can be empty, and an empty first one
    // must still be followed by its comma.
    bool first = true;
    for (const auto& field : export_fields()) {
        if (!first) line += ',';
        first = false;
        line += export_csv_cell(field.get(row));
    }
    return line + "\n";
}

Result<RunRow> run_from_json_line(const std::string& line)
{
    try {
        return run_from_json(nlohmann::json::parse(line));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

bool is_run_field(const std::string& name)
{
    for (const auto& field : export_fields())
        if (name == field.name) return true;
    return false;
}

Result<RunRow> run_from_json(const nlohmann::json& object)
{
    try {
        if (!object.is_object()) return fail("not a JSON object");
        RunRow row;
        for (const auto& field : export_fields()) {
            const auto value = object.find(field.name);
            // A missing key never reaches its setter and keeps the RunRow default, unlike a null,
            // which the setter sees and may refuse.
            if (value != object.end()) field.set(row, *value);
        }
        // Only presence is tested here; the setters have already refused values they could not
        // convert.
        if (!object.contains("run_id") || !object.contains("started") || !object.contains("probe"))
            return fail("a run needs run_id, started and probe");
        // Zero stands for no end time, so the run ends when it started.
        if (row.ended_unix_ms == 0) row.ended_unix_ms = row.started_unix_ms;
        return row;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

std::string rfc3339_ms(std::int64_t unix_ms)
{
    using namespace std::chrono;
    const sys_time<milliseconds> at { milliseconds(unix_ms) };
    // floor goes to the earlier day even before 1970, so the time of day is never negative: -1
    // gives 1969-12-31 and 23:59:59.999.
    const auto day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(at - day);
    std::array<char, 40> text {};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
        static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text.data();
}

std::optional<std::int64_t> utc_time(const std::string& text)
{
    using namespace std::chrono;
    int year = 0;
    unsigned month = 0, day = 0;
    int hour = 0, minute = 0;
    double second = 0.0;
    int used = 0;
    const int read = std::sscanf(
        text.c_str(), "%4d-%2u-%2uT%2d:%2d:%lfZ%n", &year, &month, &day, &hour, &minute, &second, &used);
    const year_month_day date { std::chrono::year(year), std::chrono::month(month), std::chrono::day(day) };
    const bool whole_date = read == 3 && text.size() == 10;
    // %n is not counted in read and is stored only once the Z has matched. Without a Z, used stays
    // 0, and with trailing text it falls short of the size; both are refused.
    const bool whole_time = read == 6 && used == static_cast<int>(text.size());
    // date.ok() refuses days such as 30 February. The negated range also refuses NaN, which %lf
    // can read; seconds from 60 up to 61 pass as a leap second and run into the next minute.
    if ((!whole_date && !whole_time) || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || !(second >= 0.0 && second < 61.0))
        return std::nullopt;
    const auto midnight = sys_days(date).time_since_epoch();
    // For 07:30:00.250 this adds 27000 * 1000 + 250 = 27000250 to midnight. Rounding matters
    // because 1.005 * 1000 falls just below 1005 as a double, and truncation would lose a
    // millisecond.
    return duration_cast<milliseconds>(midnight).count() + (hour * 3600 + minute * 60) * std::int64_t { 1000 }
    + static_cast<std::int64_t>(std::llround(second * 1000.0));
}

std::string stored_url(const std::string& url)
{
    // The query and fragment go first, so that a slash or @ inside them cannot mislead the
    // searches below.
    auto end = url.find_first_of("?#");
    std::string kept = url.substr(0, end);
    const auto scheme = kept.find("://");
    if (scheme == std::string::npos) return kept;
    const auto authority = scheme + 3;
    const auto path = kept.find('/', authority);
    // Takes the last @ before the path, so a password holding an @ goes whole and an @ in the path
    // stays. With a one-letter scheme before u:p@host/a@b, authority is 4 and at is 7: four
    // characters go, leaving host/a@b.
    const auto at = kept.rfind('@', path == std::string::npos ? kept.size() : path);
    if (at != std::string::npos && at >= authority) kept.erase(authority, at + 1 - authority);
    return kept;
}

} // namespace brisklane::history
