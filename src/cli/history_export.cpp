/*
 * Formats stored runs as rows of a text table and turns the times a user types into Unix
 * milliseconds. A row is built from figures that table_figure has already made into text, so a
 * missing one shows as "-". time_bound tries an age first and then a UTC date.
 */
#include "cli/history_export.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace brisklane::cli {

namespace {

std::string table_figure(const std::optional<double>& value, int decimals)
{
    if (!value) return "-";
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, *value);
    return text.data();
}

} // namespace

// The column widths here match the format in run_table_line; change both together.
std::string history_table_header()
{
    return "Started (UTC)         Probe            Latency   Download     Upload       Loaded down/up   "
           "Status\n";
}

std::string run_table_line(const history::RunRow& row)
{
    std::array<char, 256> line {};
    const std::string loaded = table_figure(row.download_loaded_latency_ms, 0) + "/"
        + table_figure(row.upload_loaded_latency_ms, 0) + " ms";
    std::string status = history::status_name(row.status);
    // A cancelled run shows its status alone, without the error text.
    if (row.error && row.status != history::RunStatus::Cancelled) status += ": " + *row.error;
    // Probe names are cut to 16 characters so that a long one does not push the later columns out
    // of line.
    std::snprintf(line.data(), line.size(), "%-21s %-16.16s %-9s %-12s %-12s %-16s %s\n",
        rfc3339_ms(row.started_unix_ms).substr(0, 19).append("Z").c_str(), row.probe.c_str(),
        (table_figure(row.latency_ms, 0) + " ms").c_str(),
        (table_figure(row.download_mbps, 2) + " Mbps").c_str(),
        (table_figure(row.upload_mbps, 2) + " Mbps").c_str(), loaded.c_str(), status.c_str());
    return line.data();
}

Result<std::int64_t> time_bound(const std::string& text, std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const auto problem
        = fail("not an age (90m, 12h, 7d, 2w) or a UTC date or time (2026-05-04T07:30:00Z): " + text);
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // An age is a number followed by exactly one character: "90m" gives now minus 5,400,000 ms. In
    // "2026-05-04" the number stops at the first dash with more text behind it, so it goes on to
    // the date form.
    if (error == std::errc() && end + 1 == text.data() + text.size() && count >= 0) {
        constexpr std::array<std::pair<char, std::int64_t>, 5> units { { { 's', 1 }, { 'm', 60 },
            { 'h', 3600 }, { 'd', 86400 }, { 'w', 604800 } } };
        for (const auto& [unit, secs] : units)
            if (*end == unit)
                return duration_cast<milliseconds>(now.time_since_epoch()).count() - count * secs * 1000;
        return problem;
    }
    int year = 0;
    unsigned month = 0, day = 0;
    int hour = 0, minute = 0;
    double second = 0.0;
    const int read
        = std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%lfZ", &year, &month, &day, &hour, &minute, &second);
    const year_month_day date { std::chrono::year(year), std::chrono::month(month), std::chrono::day(day) };
    // Three fields read mean a date alone, taken as midnight, and six a full time;
    // "2026-05-04T07:30" reads five and is refused. Seconds below 61 leave room for a leap second.
    if ((read != 3 && read != 6) || !date.ok() || hour > 23 || minute > 59 || second < 0.0 || second >= 61.0)
        return problem;
    const auto midnight = sys_days(date).time_since_epoch();
    return duration_cast<milliseconds>(midnight).count() + (hour * 3600 + minute * 60) * std::int64_t { 1000 }
    + static_cast<std::int64_t>(std::llround(second * 1000.0));
}

} // namespace brisklane::cli
