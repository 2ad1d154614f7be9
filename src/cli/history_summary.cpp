/*
 * Renders one computed history summary either as aligned terminal text or as a single line of
 * JSON. Both forms walk metric_names and the summary's metrics by the same index, so names and
 * figures pair up by position alone. Missing data is kept apart from zero throughout: the text
 * prints a dash or a short notice, the JSON prints null. The functions hold no state between calls
 * and only read the summary and plan.
 */
#include "cli/history_summary.hpp"

#include "cli/history_export.hpp"
#include "cli/run_report.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace brisklane::cli {

namespace {

// `name` and `decimals` serve the text table, `json_name` the JSON keys; JSON figures are rounded
// by written_figure instead.
struct MetricName {
    const char* name;
    int decimals;
    const char* json_name;
};
// The order must match the indices of Summary::metrics. Too many entries fail to compile, but too
// few leave null names at the end, so a new metric needs its row here.
constexpr std::array<MetricName, history::metric_count> metric_names { {
    { "Download (Mbps)", 2, "download_mbps" },
    { "Upload (Mbps)", 2, "upload_mbps" },
    { "Latency (ms)", 1, "latency_ms" },
    { "Loaded latency (ms)", 1, "loaded_latency_ms" },
    { "Working latency (ms)", 1, "working_latency_ms" },
} };

// The attribute lets the compiler check arguments against the format. Results longer than 199
// characters are cut, so text of open length is appended by the callers instead.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...)
{
    std::array<char, 200> text {};
    va_list values;
    va_start(values, format);
    std::vsnprintf(text.data(), text.size(), format, values);
    va_end(values);
    return text.data();
}

std::string metric_line(const MetricName& name, const history::MetricSummary& metric)
{
    if (metric.count == 0) return formatted("%-21s %10s\n", name.name, "no runs");
    const std::string below
        = metric.below_plan_share ? formatted("%.1f%%", *metric.below_plan_share * 100.0) : std::string("-");
    // Each .* takes the metric's decimals from the argument before its value: with 2, a median of
    // 94.126 prints as 94.13, padded to ten columns. The widths must stay equal to those of the
    // heading in summary_text.
    std::string line = formatted("%-21s %10.*f %10.*f %10.*f %10s  ", name.name, name.decimals, metric.median,
        name.decimals, metric.p10, name.decimals, metric.p90, below.c_str());
    line += metric.sparkline;
    line += '\n';
    return line;
}

std::string hour_table(const char* title, const history::HourOfWeek& table)
{
    static const char* const days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    std::string text = title;
    // Four spaces stand above the three-letter day and its space. After them each hour and each
    // cell takes five columns, the dash for an empty cell included.
    text += "\n    ";
    for (int hour = 0; hour < 24; ++hour)
        text += formatted(" %4d", hour);
    text += "\n";
    for (std::size_t day = 0; day < 7; ++day) {
        text += days[day];
        text += ' ';
        for (const auto& cell : table[day])
            text += cell ? formatted(" %4.0f", *cell) : std::string("    -");
        text += "\n";
    }
    return text;
}

// A figure as the run reports write theirs, or null.
nlohmann::ordered_json json_figure(std::optional<double> value)
{
    return value ? nlohmann::ordered_json(written_figure(*value)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json metric_json(const history::MetricSummary& metric)
{
    // Created as an array so that an empty trend is written as [] and not null. Points without a
    // median are pushed as null, which keeps the later ones in position.
    nlohmann::ordered_json trend = nlohmann::ordered_json::array();
    for (const auto& median : metric.trend)
        trend.push_back(json_figure(median));
    // With no runs counted, the median and percentiles hold no measurement, so they are written as
    // null.
    const auto figure
        = [&](double value) { return json_figure(metric.count > 0 ? std::optional(value) : std::nullopt); };
    return { { "runs", metric.count }, { "median", figure(metric.median) }, { "p10", figure(metric.p10) },
        { "p90", figure(metric.p90) },
        { "below_plan_percent",
            json_figure(
                metric.below_plan_share ? std::optional(*metric.below_plan_share * 100.0) : std::nullopt) },
        { "trend", std::move(trend) } };
}

nlohmann::ordered_json hour_json(const history::HourOfWeek& table)
{
    static const char* const days[]
        = { "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday" };
    nlohmann::ordered_json week = nlohmann::ordered_json::object();
    for (std::size_t day = 0; day < 7; ++day) {
        nlohmann::ordered_json hours = nlohmann::ordered_json::array();
        for (const auto& cell : table[day])
            hours.push_back(json_figure(cell));
        week[days[day]] = std::move(hours);
    }
    return week;
}

} // namespace

std::string summary_json(const history::Summary& summary, const history::Plan& plan)
{
    // Without runs the first and last times mean nothing, so both become null rather than a date
    // in 1970.
    const auto time = [&](std::int64_t unix_ms) {
        return summary.runs > 0 ? nlohmann::ordered_json(rfc3339_ms(unix_ms))
                                : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json { { "runs", summary.runs }, { "done_runs", summary.done },
        { "failed_runs", summary.failed }, { "skipped_runs", summary.skipped },
        { "first_started", time(summary.first_unix_ms) }, { "last_started", time(summary.last_unix_ms) },
        { "plan_down_mbps", json_figure(plan.down_mbps) }, { "plan_up_mbps", json_figure(plan.up_mbps) } };
    // ordered_json keeps its members in a vector, so adding another key to `json` can move them
    // and leave this reference dangling. The metrics are therefore filled before "hour_of_week" is
    // added.
    auto& metrics = json["metrics"] = nlohmann::ordered_json::object();
    for (std::size_t metric = 0; metric < history::metric_count; ++metric)
        metrics[metric_names[metric].json_name] = metric_json(summary.metrics[metric]);
    json["hour_of_week"] = { { "download_mbps", hour_json(summary.download_by_hour) },
        { "upload_mbps", hour_json(summary.upload_by_hour) },
        { "working_latency_ms", hour_json(summary.working_latency_by_hour) } };
    return json.dump() + "\n";
}

std::string summary_text(const history::Summary& summary, const history::Plan& plan)
{
    // An empty period ends here, without plan or tables, whereas summary_json still writes its
    // full set of keys.
    if (summary.runs == 0) return "No runs in the history for this period.\n";
    // The first 16 characters of a time such as 2026-05-04T07:30:00.000Z keep it to the minute:
    // 2026-05-04T07:30.
    std::string text = formatted("Runs: %zu (%zu done, %zu failed or stopped, %zu skipped), %s to %s\n",
        summary.runs, summary.done, summary.failed, summary.skipped,
        rfc3339_ms(summary.first_unix_ms).substr(0, 16).c_str(),
        rfc3339_ms(summary.last_unix_ms).substr(0, 16).c_str());
    // One known rate is enough for the line, and the other shows a dash. The temporary strings
    // behind c_str() live until the whole statement ends, so the pointers stay valid during the
    // call.
    if (plan.down_mbps || plan.up_mbps)
        text += formatted("Plan: %s Mbps down / %s Mbps up\n",
            plan.down_mbps ? formatted("%g", *plan.down_mbps).c_str() : "-",
            plan.up_mbps ? formatted("%g", *plan.up_mbps).c_str() : "-");
    text += formatted(
        "\n%-21s %10s %10s %10s %10s  %s\n", "", "Median", "10th pct", "90th pct", "Below plan", "Trend");
    for (std::size_t metric = 0; metric < history::metric_count; ++metric)
        text += metric_line(metric_names[metric], summary.metrics[metric]);
    // Pointers avoid copying the tables, which belong to `summary` and outlive the loop.
    const std::pair<const char*, const history::HourOfWeek*> tables[] = {
        { "Median download (Mbps) by hour of the week, local time:", &summary.download_by_hour },
        { "Median upload (Mbps) by hour of the week, local time:", &summary.upload_by_hour },
        { "Median working latency (ms) by hour of the week, local time:", &summary.working_latency_by_hour },
    };
    for (const auto& [title, table] : tables) {
        text += '\n';
        text += hour_table(title, *table);
    }
    return text;
}

} // namespace brisklane::cli
