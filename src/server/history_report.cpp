/*
 * Builds the printable month report as one HTML string. month_bounds turns a text such as
 * "2026-12" into the span of time whose runs the caller fetches; report_html then turns those runs
 * into samples, has them summarised and joins the fragments its helpers return. In a sample a
 * missing figure is NaN, which the charts and the evening table drop before they calculate.
 * Incidents are worked out from the run rows themselves, since the alert rule follows each probe
 * on its own. The functions keep no state between calls.
 */
#include "server/history_report.hpp"

#include "history/incident.hpp"
#include "history/run_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

namespace brisklane::server {

namespace {

using history::RunRow;

constexpr std::array<const char*, 12> month_names { "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December" };
// The evening a household is online: from 18:00 to midnight, local time.
constexpr int evening_first_hour = 18;
constexpr std::int64_t report_secs_per_hour = 3600;
constexpr std::int64_t report_secs_per_day = 86400;
// The bars of a rate's spread, from nothing to the highest run or 120% of the plan.
constexpr int spread_bins = 32;
// The 32 bars of 20 units fill the picture's width of 640 exactly, so this, spread_bins and the
// viewBox in spread_chart change together.
constexpr double spread_bar_width = 20.0;

// Serves element text and double-quoted attribute values; a single quote passes unchanged. Probe
// names and incident reasons go through here, since a device may call itself anything.
std::string html_escaped(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string fixed(double value, int decimals)
{
    // snprintf writes at most 31 characters and a closing zero, so a longer figure is cut short
    // instead of running past the buffer.
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

// "2026-12-03 19:05" in local time.
std::string local_minute(std::int64_t unix_ms, const history::UtcOffset& offset)
{
    // The offset comes in seconds and is applied in milliseconds. The sum is then written as if it
    // were UTC, which shows the local clock; its first 16 characters reach to the minute, and
    // position 10 separates date and time.
    const auto local_ms = unix_ms + offset(unix_ms / 1000) * 1000;
    auto text = history::rfc3339_ms(local_ms);
    text.resize(16);
    text[10] = ' ';
    return text;
}

// One missing figure counts as 0, so the one that is there wins; only when both are missing is the
// result NaN, which later steps read as no figure.
float larger_figure(const std::optional<double>& a, const std::optional<double>& b)
{
    if (!a && !b) return NAN;
    return static_cast<float>(std::max(a.value_or(0.0), b.value_or(0.0)));
}

history::Sample sample_of_run(const RunRow& run)
{
    history::Sample sample;
    sample.started_unix_ms = run.started_unix_ms;
    sample.status = run.status;
    const auto as_float
        = [](const std::optional<double>& value) { return value ? static_cast<float>(*value) : NAN; };
    sample.download_mbps = as_float(run.download_mbps);
    sample.upload_mbps = as_float(run.upload_mbps);
    sample.latency_ms = as_float(run.latency_ms);
    // The worse of the two directions stands for the run: 40 ms down and 95 ms up give 95.
    sample.loaded_latency_ms = larger_figure(run.download_loaded_latency_ms, run.upload_loaded_latency_ms);
    const auto working_of = [](const std::optional<history::WorkingRow>& working) {
        return working ? working->working_latency_ms : std::nullopt;
    };
    const float working = larger_figure(working_of(run.download_working), working_of(run.upload_working));
    // A run without a working latency in either direction borrows its loaded latency, so this
    // figure can mix two kinds of measurement; the note at the foot of the page says so.
    sample.working_latency_ms = std::isnan(working) ? sample.loaded_latency_ms : working;
    return sample;
}

bool in_evening(std::int64_t unix_ms, const history::UtcOffset& offset)
{
    const auto local_secs = unix_ms / 1000 + offset(unix_ms / 1000);
    // In C++ the remainder of a negative number is negative, so a day is added and the remainder
    // taken again. For -3600 seconds, an hour before 1970, that gives 82800 and so hour 23.
    const auto hour = ((local_secs % report_secs_per_day) + report_secs_per_day) % report_secs_per_day
        / report_secs_per_hour;
    return hour >= evening_first_hour;
}

struct MetricRow {
    const char* name;
    const char* unit;
    history::Metric metric;
    std::optional<double> plan;
};

std::string cell(const history::MetricSummary& summary, double value, int decimals)
{
    // With no runs behind a figure its quantiles mean nothing, so a dash takes their place.
    return summary.count == 0 ? "<td>-</td>" : "<td>" + fixed(value, decimals) + "</td>";
}

std::string metrics_table(const history::Summary& summary, const history::Plan& plan)
{
    // Each row finds its figures by `metric`, so the order here is only that of the table.
    // Latencies have no plan to be held against, and their plan cells show a dash.
    const std::array<MetricRow, 5> rows { { { "Download", "Mbps", history::Metric::Download, plan.down_mbps },
        { "Upload", "Mbps", history::Metric::Upload, plan.up_mbps },
        { "Latency (idle)", "ms", history::Metric::Latency, {} },
        { "Loaded latency", "ms", history::Metric::LoadedLatency, {} },
        { "Working latency", "ms", history::Metric::WorkingLatency, {} } } };
    std::string html
        = "<table class=\"figures\"><thead><tr><th>Figure</th><th>Runs</th><th>10th pct</th>"
          "<th>Median</th><th>90th pct</th><th>Plan</th><th>Runs below plan</th></tr></thead><tbody>";
    for (const auto& row : rows) {
        const auto& figures = summary.metrics[static_cast<std::size_t>(row.metric)];
        // The unit's first letter picks the precision: "Mbps" gets two decimals, "ms" one.
        const int decimals = row.unit[0] == 'M' ? 2 : 1;
        html += std::string("<tr><th>") + row.name + " (" + row.unit + ")</th><td>"
            + std::to_string(figures.count) + "</td>" + cell(figures, figures.p10, decimals)
            + cell(figures, figures.median, decimals) + cell(figures, figures.p90, decimals) + "<td>"
            + (row.plan ? fixed(*row.plan, 0) : "-") + "</td><td>"
            + (figures.below_plan_share ? fixed(*figures.below_plan_share * 100.0, 1) + "%" : "-")
            + "</td></tr>";
    }
    return html + "</tbody></table>";
}

// A rate's spread over the month as bars, with the plan and 70% of it marked: drawn in SVG
// attributes, which the page's policy allows where it forbids inline styles.
std::string spread_chart(
    const std::vector<history::Sample>& samples, bool download, std::optional<double> plan)
{
    std::vector<double> rates;
    for (const auto& sample : samples) {
        const float rate = download ? sample.download_mbps : sample.upload_mbps;
        if (!std::isnan(rate)) rates.push_back(rate);
    }
    if (rates.empty()) return {};
    // Keeps the plan's mark inside the picture: with a plan of 100 and a fastest run of 95 the
    // scale ends at 120, with a fastest run of 300 it ends at 300.
    const double top = std::max(*std::max_element(rates.begin(), rates.end()), plan.value_or(0.0) * 1.2);
    std::array<int, spread_bins> bins {};
    // A rate of 60 on a scale to 120 falls in bar 16, counted from 0. The fastest run can equal
    // `top` and would come out as 32, so it is put in the last bar, 31.
    for (const double rate : rates)
        ++bins[static_cast<std::size_t>(
            std::min(spread_bins - 1, static_cast<int>(rate / top * spread_bins)))];
    const int most = *std::max_element(bins.begin(), bins.end());
    // Bars between y 18 and 98 of a 640-wide picture, the marks' names above them, the scale below.
    std::string svg = "<svg class=\"spread\" viewBox=\"0 0 640 116\" role=\"img\" aria-label=\""
        + std::string(download ? "Download" : "Upload") + " rates of the month\">";
    for (int bin = 0; bin < spread_bins; ++bin) {
        // The fullest bar is 80 units high, the rest in proportion. SVG counts y downwards, so a
        // bar starts at 98 minus its height: 3 runs against a most of 12 give height 20 and y 78.
        const double height = 80.0 * bins[static_cast<std::size_t>(bin)] / most;
        svg += "<rect class=\"bar\" x=\"" + fixed(bin * spread_bar_width + 1, 0) + "\" y=\""
            + fixed(98.0 - height, 1) + "\" width=\"" + fixed(spread_bar_width - 2, 0) + "\" height=\""
            + fixed(height, 1) + "\"/>";
    }
    for (const auto& [share, css] : { std::pair { 1.0, "plan" }, { 0.7, "floor" } }) {
        if (!plan) break;
        // The same scale as the bars: with a plan of 100 and a top of 120 the plan's mark stands
        // at 533.3 and the 70% mark at 373.3.
        const double x = *plan * share / top * 640.0;
        svg += "<line class=\"" + std::string(css) + "\" x1=\"" + fixed(x, 1) + "\" x2=\"" + fixed(x, 1)
            + "\" y1=\"14\" y2=\"100\"/><text x=\"" + fixed(x, 1) + "\" y=\"10\" text-anchor=\"middle\">"
            + (share == 1.0 ? "plan " : "70%: ") + fixed(*plan * share, 0) + "</text>";
    }
    svg += "<text x=\"0\" y=\"112\">0</text><text x=\"640\" y=\"112\" text-anchor=\"end\">" + fixed(top, 0)
        + " Mbps</text></svg>";
    return "<figure><figcaption>" + std::string(download ? "Download" : "Upload")
        + ": runs by rate</figcaption>" + svg + "</figure>";
}

std::string median_cell(std::vector<float> values, int decimals)
{
    if (values.empty()) return "<td>-</td>";
    return "<td>" + fixed(history::quantile(values, 0.5), decimals) + "</td>";
}

std::string evening_table(const std::vector<history::Sample>& samples, const history::UtcOffset& offset)
{
    std::string html = "<table class=\"figures\"><thead><tr><th>Hours (local)</th><th>Runs</th><th>Download "
                       "(Mbps)</th><th>Upload (Mbps)</th><th>Latency (ms)</th><th>Working latency (ms)</th>"
                       "</tr></thead><tbody>";
    for (const bool evening : { true, false }) {
        std::array<std::vector<float>, 4> figures;
        std::size_t runs = 0;
        for (const auto& sample : samples) {
            if (in_evening(sample.started_unix_ms, offset) != evening) continue;
            ++runs;
            const std::array<float, 4> values { sample.download_mbps, sample.upload_mbps, sample.latency_ms,
                sample.working_latency_ms };
            // The figures keep the order of the table's columns. NaN is left out figure by figure,
            // so a failed run without rates still counts under Runs but does not touch those
            // medians.
            for (std::size_t i = 0; i < values.size(); ++i)
                if (!std::isnan(values[i])) figures[i].push_back(values[i]);
        }
        html += std::string("<tr><th>") + (evening ? "Evening, 18:00 to 24:00" : "The rest of the day")
            + "</th><td>" + std::to_string(runs) + "</td>" + median_cell(figures[0], 2)
            + median_cell(figures[1], 2) + median_cell(figures[2], 1) + median_cell(figures[3], 1) + "</tr>";
    }
    return html + "</tbody></table><p class=\"note\">Medians of the runs in each part of the day.</p>";
}

// Both times are the start times of the runs at which the rule changed state; closed_unix_ms stays
// empty when no run of the month ended the incident.
struct Incident {
    std::string probe;
    std::int64_t opened_unix_ms = 0;
    std::optional<std::int64_t> closed_unix_ms;
    std::string reason;
};

// The alert rule replayed over each probe's runs of the month, in order, as a recorder follows it.
std::vector<Incident> month_incidents(const std::vector<RunRow>& runs, const history::Plan& plan)
{
    const history::AlertRule rule;
    // Each probe has its own state and the verdicts of its latest runs, oldest first. Both start
    // afresh, so runs from before the month have no say in it.
    std::map<std::string, std::pair<history::IncidentState, std::vector<bool>>> probes;
    std::vector<Incident> incidents;
    // The open incident of each probe, as a position in `incidents` and not a pointer, because
    // push_back may move the elements.
    std::map<std::string, std::size_t> open;
    for (const auto& run : runs) {
        // Such runs are neither good nor bad: they leave the probe's verdicts and state as they
        // were.
        if (run.status == history::RunStatus::Skipped || run.status == history::RunStatus::Cancelled)
            continue;
        auto& [state, recent] = probes[run.probe];
        const auto bad = history::judge_run(run, rule, plan);
        recent.push_back(bad.has_value());
        if (recent.size() > static_cast<std::size_t>(rule.of_last)) recent.erase(recent.begin());
        const auto step = history::next_incident_state(state, recent, rule, true);
        state = step.state;
        if (step.edge == history::Edge::Opened) {
            open[run.probe] = incidents.size();
            incidents.push_back({ run.probe, run.started_unix_ms, std::nullopt, bad ? bad->reason : "" });
        } else if (step.edge == history::Edge::Closed && open.contains(run.probe)) {
            incidents[open[run.probe]].closed_unix_ms = run.started_unix_ms;
            open.erase(run.probe);
        }
    }
    return incidents;
}

std::string incidents_table(
    const std::vector<Incident>& incidents, std::int64_t month_end_ms, const history::UtcOffset& offset)
{
    // The "3 of the last 5" here and below is fixed text, while the verdicts follow
    // history::AlertRule, so a change of the rule means changing these sentences too.
    if (incidents.empty())
        return "<p>No incident this month: never 3 bad runs of the last 5 from one probe.</p>";
    // Each incident adds its own length, so two probes in trouble during the same hour add two
    // hours. 3.6e6 is the milliseconds in an hour: 5,400,000 ms print as "1.5".
    std::int64_t bad_ms = 0;
    for (const auto& incident : incidents)
        bad_ms += incident.closed_unix_ms.value_or(month_end_ms) - incident.opened_unix_ms;
    std::string html = "<p>" + std::to_string(incidents.size())
        + (incidents.size() == 1 ? " incident, " : " incidents, ")
        + fixed(static_cast<double>(bad_ms) / 3.6e6, 1)
        + " hours in all. An incident opens when 3 of a probe's last 5 runs were bad and closes after 3 good "
          "runs "
          "in a row.</p>";
    html += "<table class=\"incidents\"><thead><tr><th>Probe or device</th><th>Started</th><th>Ended</th>"
            "<th>First bad run</th></tr></thead><tbody>";
    for (const auto& incident : incidents)
        html += "<tr><td>" + html_escaped(incident.probe) + "</td><td class=\"time\">"
            + local_minute(incident.opened_unix_ms, offset) + "</td><td class=\"time\">"
            + (incident.closed_unix_ms ? local_minute(*incident.closed_unix_ms, offset) : "still open")
            + "</td><td>" + html_escaped(incident.reason) + "</td></tr>";
    return html + "</tbody></table>";
}

// Leaves html, body and main open; the last string of report_html closes them. The stylesheet is
// this server's own, as the page's policy admits no other source.
std::string report_head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escaped(title)
        + "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
          "<link rel=\"stylesheet\" href=\"/report.css\"></head><body><main>";
}

std::string overview(
    const history::Summary& summary, const std::vector<RunRow>& runs, const history::Plan& plan)
{
    std::map<std::string, int> probes;
    for (const auto& run : runs)
        ++probes[run.probe];
    std::string html = "<p class=\"overview\">" + std::to_string(summary.runs) + " runs ("
        + std::to_string(summary.done) + " done, " + std::to_string(summary.failed) + " failed or stopped, "
        + std::to_string(summary.skipped) + " skipped) from " + std::to_string(probes.size())
        + (probes.size() == 1 ? " probe or device" : " probes and devices");
    if (!probes.empty()) {
        html += ": ";
        bool first = true;
        for (const auto& [name, count] : probes) {
            html += (first ? "" : ", ") + html_escaped(name) + " (" + std::to_string(count) + ")";
            first = false;
        }
    }
    html += ".</p><p class=\"plan\">Plan: ";
    // The limits named here are fixed text as well and have to be kept in step with
    // history::AlertRule by hand.
    if (plan.down_mbps || plan.up_mbps)
        html += (plan.down_mbps ? fixed(*plan.down_mbps, 0) : "-") + " Mbps down / "
            + (plan.up_mbps ? fixed(*plan.up_mbps, 0) : "-")
            + " Mbps up. A run counts as bad below 70% of it, "
            + "above 100 ms of latency or 300 ms of working latency, or when it failed.";
    else
        html += "none given (brisklane-server --plan-down MBPS --plan-up MBPS).";
    return html + "</p>";
}

} // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> month_bounds(
    const std::string& month, const history::UtcOffset& offset)
{
    int year = 0;
    unsigned number = 0;
    int used = 0;
    // `%n` stores how many characters were read and does not add to sscanf's count, hence the 2.
    // The text "2026-1x" matches both numbers but leaves `used` at 6, so it is refused.
    if (month.size() != 7 || std::sscanf(month.c_str(), "%4d-%2u%n", &year, &number, &used) != 2 || used != 7
        || number < 1 || number > 12 || year < 1970 || year > 9999)
        return std::nullopt;
    using namespace std::chrono;
    const year_month first { std::chrono::year(year), std::chrono::month(number) };
    const auto local_midnight = [&](year_month at) {
        // Takes midnight as if it were UTC, then goes back by the offset: two hours ahead of UTC,
        // December begins at 22:00 UTC on the last of November.
        const auto utc_secs = duration_cast<seconds>(sys_days(at / 1).time_since_epoch()).count();
        return (utc_secs - offset(utc_secs)) * 1000;
    };
    // Adding a month carries into the year, so December is followed by January of the next.
    return std::pair { local_midnight(first), local_midnight(first + months(1)) };
}

std::string report_html(const std::string& month, const std::vector<RunRow>& runs, const history::Plan& plan,
    const history::UtcOffset& offset)
{
    const auto name = std::string(month_names[static_cast<std::size_t>(std::stoi(month.substr(5, 2)) - 1)])
        + " " + month.substr(0, 4);
    std::vector<history::Sample> samples;
    samples.reserve(runs.size());
    for (const auto& run : runs)
        samples.push_back(sample_of_run(run));
    // The summary gets a copy of its own, because the charts and the evening table still read
    // `samples` below.
    auto sorted = samples;
    const auto summary = history::summarise(sorted, plan, offset);
    std::string html = report_head("Brisklane report, " + name);
    html += "<h1>Line quality report, " + html_escaped(name) + "</h1>";
    html += overview(summary, runs, plan);
    html += "<h2>The figures against the plan</h2>" + metrics_table(summary, plan);
    // A direction without any rate adds nothing here, as spread_chart then returns an empty
    // string.
    html += "<div class=\"charts\">" + spread_chart(samples, true, plan.down_mbps)
        + spread_chart(samples, false, plan.up_mbps) + "</div>";
    html += "<h2>Evenings against the rest of the day</h2>" + evening_table(samples, offset);
    const auto bounds = month_bounds(month, offset);
    html += "<h2>Incidents</h2>"
        + incidents_table(month_incidents(runs, plan), bounds ? bounds->second : 0, offset);
    html += "<p class=\"note\">Times are the server's local time. Measured with Brisklane: latency is the "
            "median "
            "of 20 idle requests; working latency is the delay under full load where it was measured, else "
            "the "
            "loaded latency of one connection.</p></main></body></html>\n";
    return html;
}

} // namespace brisklane::server
