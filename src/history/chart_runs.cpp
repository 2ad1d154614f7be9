#include "history/chart_runs.hpp"

#include <algorithm>
#include <cmath>

namespace brisklane::history {

namespace {

constexpr const char* chart_runs_sql
    = "SELECT started_unix_ms, probe_id, source, status, download_mbps, upload_mbps, latency_ms, jitter_ms, "
      "download_loaded_latency_ms, upload_loaded_latency_ms, download_working_latency_ms, "
      "upload_working_latency_ms, download_rpm, upload_rpm, error FROM runs "
      "WHERE (?1 IS NULL OR started_unix_ms >= ?1) AND (?2 IS NULL OR started_unix_ms < ?2) "
      "AND (?3 IS NULL OR probe_id IN (SELECT id FROM probes WHERE name = ?3)) ORDER BY id";

constexpr int first_figure_column = 4;

ChartRun chart_run_of(const Statement& select)
{
    ChartRun run;
    run.started_unix_ms = select.integer(0);
    run.probe_id = select.integer(1);
    run.source = select.text(2) == "page" ? RunSource::Page : RunSource::Probe;
    // The statuses differ in their first letter; a hundred thousand are not copied to be compared.
    switch (select.first_byte(3)) {
    case 'd':
        run.status = RunStatus::Done;
        break;
    case 'c':
        run.status = RunStatus::Cancelled;
        break;
    case 's':
        run.status = RunStatus::Skipped;
        break;
    default:
        run.status = RunStatus::Failed;
    }
    for (std::size_t i = 0; i < run.figures.size(); ++i) {
        const int column = first_figure_column + static_cast<int>(i);
        run.figures[i] = select.is_null(column) ? NAN : select.real(column);
    }
    run.error = select.optional_text(first_figure_column + static_cast<int>(run.figures.size()));
    return run;
}

} // namespace

StoreResult<ChartRuns> read_chart_runs(HistoryStore& store, const RunFilter& filter)
{
    ChartRuns chart;
    Statement probes(store.handle(), "SELECT id, name FROM probes");
    Statement select(store.handle(), chart_runs_sql);
    if (!probes.ok() || !select.ok())
        return failure_of(store.handle(), sqlite3_errcode(store.handle()), store.path());
    int code = SQLITE_ROW;
    while ((code = probes.step()) == SQLITE_ROW)
        chart.probes.emplace_back(probes.integer(0), probes.text(1));
    if (code != SQLITE_DONE) return failure_of(store.handle(), code, store.path());
    select.bind(1, filter.since_unix_ms).bind(2, filter.until_unix_ms).bind(3, filter.probe);
    while ((code = select.step()) == SQLITE_ROW)
        chart.runs.push_back(chart_run_of(select));
    if (code != SQLITE_DONE) return failure_of(store.handle(), code, store.path());
    // Read in the order they were written, as the summary reads them: a recorder's runs are in
    // time order already, and SQLite is spared a sort; an import out of order is put in order here.
    const auto by_start
        = [](const ChartRun& a, const ChartRun& b) { return a.started_unix_ms < b.started_unix_ms; };
    if (!std::is_sorted(chart.runs.begin(), chart.runs.end(), by_start))
        std::stable_sort(chart.runs.begin(), chart.runs.end(), by_start);
    return chart;
}

} // namespace brisklane::history
