#include "server/run_columns.hpp"

#include <array>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace brisklane::server {

namespace {

using history::RunRow;

// A figure as stored, in the shortest text that reads back as the same number.
void append_figure(std::string& out, const std::optional<double>& value)
{
    if (!value) {
        out += "null";
        return;
    }
    std::array<char, 32> text {};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), *value);
    out.append(text.data(), written.ptr);
}

void append_text(std::string& out, const std::string& text)
{
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<double> column_working_latency(const std::optional<history::WorkingRow>& working)
{
    return working ? working->working_latency_ms : std::nullopt;
}

std::optional<double> column_rpm(const std::optional<history::WorkingRow>& working)
{
    return working ? working->rpm : std::nullopt;
}

// The figure columns, in the order the page's contract names them.
struct FigureColumn {
    const char* name;
    std::optional<double> (*get)(const RunRow&);
};

const std::array<FigureColumn, 10> figure_columns { {
    { "download_mbps", [](const RunRow& row) { return row.download_mbps; } },
    { "upload_mbps", [](const RunRow& row) { return row.upload_mbps; } },
    { "latency_ms", [](const RunRow& row) { return row.latency_ms; } },
    { "jitter_ms", [](const RunRow& row) { return row.jitter_ms; } },
    { "download_loaded_latency_ms", [](const RunRow& row) { return row.download_loaded_latency_ms; } },
    { "upload_loaded_latency_ms", [](const RunRow& row) { return row.upload_loaded_latency_ms; } },
    { "download_working_latency_ms",
        [](const RunRow& row) { return column_working_latency(row.download_working); } },
    { "upload_working_latency_ms",
        [](const RunRow& row) { return column_working_latency(row.upload_working); } },
    { "download_rpm", [](const RunRow& row) { return column_rpm(row.download_working); } },
    { "upload_rpm", [](const RunRow& row) { return column_rpm(row.upload_working); } },
} };

template<class Append>
void append_column(std::string& out, const char* name, const std::vector<RunRow>& runs, const Append& append)
{
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) out += ',';
        append(runs[i]);
    }
    out += ']';
}

} // namespace

std::string runs_columns(const std::vector<RunRow>& runs, const history::Plan& plan,
    std::int64_t since_unix_ms, std::int64_t until_unix_ms)
{
    std::map<std::string, std::size_t> probe_index;
    std::vector<const std::string*> probes;
    for (const auto& run : runs)
        if (probe_index.emplace(run.probe, probes.size()).second) probes.push_back(&run.probe);
    std::string out = "{\"probes\":[";
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i > 0) out += ',';
        append_text(out, *probes[i]);
    }
    out += "],\"since\":" + std::to_string(since_unix_ms) + ",\"until\":" + std::to_string(until_unix_ms)
        + ",\"runs\":{";
    append_column(
        out, "started", runs, [&](const RunRow& run) { out += std::to_string(run.started_unix_ms); });
    out += ',';
    append_column(
        out, "probe", runs, [&](const RunRow& run) { out += std::to_string(probe_index[run.probe]); });
    out += ',';
    append_column(out, "source", runs, [&](const RunRow& run) {
        out += '"';
        out += history::source_name(run.source);
        out += '"';
    });
    out += ',';
    append_column(out, "status", runs, [&](const RunRow& run) {
        out += '"';
        out += history::status_name(run.status);
        out += '"';
    });
    for (const auto& column : figure_columns) {
        out += ',';
        append_column(
            out, column.name, runs, [&](const RunRow& run) { append_figure(out, column.get(run)); });
    }
    out += ',';
    append_column(out, "error", runs, [&](const RunRow& run) {
        if (run.error)
            append_text(out, *run.error);
        else
            out += "null";
    });
    out += "},\"plan\":{\"down_mbps\":";
    append_figure(out, plan.down_mbps);
    out += ",\"up_mbps\":";
    append_figure(out, plan.up_mbps);
    return out + "}}";
}

} // namespace brisklane::server
