/*
 * Builds one JSON document by appending text to a single string, with the runs laid out as
 * parallel arrays. A first pass over the runs numbers the probes; later passes write one array per
 * field, all in the order of `chart.runs`, so position i in every array belongs to the same run.
 * Absent figures and errors become null, which keeps the arrays equally long.
 */
#include "server/run_columns.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace brisklane::server {

namespace {

using history::ChartRun;

// A figure as stored, in the shortest text that reads back as the same number.
void append_figure(std::string& out, double value)
{
    // JSON has no NaN, so a missing figure is written as null.
    if (std::isnan(value)) {
        out += "null";
        return;
    }
    std::array<char, 32> text {};
    // The shortest form of a double takes at most 24 characters, so 32 suffice; no terminator is
    // written, hence the append up to `written.ptr`.
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), written.ptr);
}

void append_text(std::string& out, const std::string& text)
{
    // Adds the quotes and escapes; invalid UTF-8 is replaced, where the default handler would
    // throw.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Starts with a comma, so another member must already stand before it in the object.
template<class Append>
void append_column(
    std::string& out, const char* name, const std::vector<ChartRun>& runs, const Append& append)
{
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) out += ',';
        append(runs[i]);
    }
    out += ']';
}

// Nothing is escaped here, so this suits only fixed names without quotes or backslashes.
void append_name(std::string& out, const char* name)
{
    out += '"';
    out += name;
    out += '"';
}

} // namespace

std::string runs_columns(const history::ChartRuns& chart, const history::Plan& plan,
    std::int64_t since_unix_ms, std::int64_t until_unix_ms)
{
    // The probes the runs name, in the order they first appear, each by its index in the list.
    std::map<std::int64_t, std::size_t> index_of;
    std::string probes;
    for (const auto& run : chart.runs) {
        // The size is taken before the insertion: probe ids 7, 3, 7 give 7 index 0 and 3 index 1,
        // and the repeat is skipped.
        if (!index_of.emplace(run.probe_id, index_of.size()).second) continue;
        if (!probes.empty()) probes += ',';
        for (const auto& [id, name] : chart.probes)
            if (id == run.probe_id) append_text(probes, name);
    }
    std::string out;
    out.reserve(chart.runs.size() * 120 + 256);
    out += "{\"probes\":[" + probes + "],\"since\":" + std::to_string(since_unix_ms)
        + ",\"until\":" + std::to_string(until_unix_ms) + ",\"runs\":{\"started\":[";
    for (std::size_t i = 0; i < chart.runs.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(chart.runs[i].started_unix_ms);
    }
    out += ']';
    // Remembers the last probe found, so consecutive runs of one probe need no new lookup.
    auto last = index_of.end();
    append_column(out, "probe", chart.runs, [&](const ChartRun& run) {
        if (last == index_of.end() || last->first != run.probe_id) last = index_of.find(run.probe_id);
        out += std::to_string(last->second);
    });
    append_column(out, "source", chart.runs,
        [&](const ChartRun& run) { append_name(out, history::source_name(run.source)); });
    append_column(out, "status", chart.runs,
        [&](const ChartRun& run) { append_name(out, history::status_name(run.status)); });
    for (std::size_t figure = 0; figure < history::chart_figure_names.size(); ++figure)
        append_column(out, history::chart_figure_names[figure], chart.runs,
            [&](const ChartRun& run) { append_figure(out, run.figures[figure]); });
    append_column(out, "error", chart.runs, [&](const ChartRun& run) {
        if (run.error)
            append_text(out, *run.error);
        else
            out += "null";
    });
    out += "},\"plan\":{\"down_mbps\":";
    // An unset plan speed passes as NaN and so comes out as null.
    append_figure(out, plan.down_mbps.value_or(NAN));
    out += ",\"up_mbps\":";
    append_figure(out, plan.up_mbps.value_or(NAN));
    return out + "}}";
}

} // namespace brisklane::server
