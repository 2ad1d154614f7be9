/*
 * Turns a finished run into a history row, stores it and does what follows from the stored row.
 * record_if_asked leads the way: row_of builds the row, the store is opened and given the plan,
 * the row is recorded, then the queue is sent and the probe's incident followed. The order
 * matters, as sending and the incident both work from what the store holds, this run included. A
 * StoreFailure ends the chain, while the exit status passes through the last two steps, which may
 * change it.
 */
#include "cli/run_history.hpp"

#include "base/result.hpp"
#include "cli/alerts.hpp"
#include "cli/exit_status.hpp"
#include "cli/record_gate.hpp"
#include "cli/result_sender.hpp"
#include "history/history_store.hpp"
#include "history/incident.hpp"

#include <cstdio>

namespace brisklane::cli {

namespace {

std::int64_t unix_ms(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

int ip_version_number(IpVersion version)
{
    switch (version) {
    case IpVersion::V4:
        return 4;
    case IpVersion::V6:
        return 6;
    default:
        // 0 stands for a run that was not tied to one version.
        return 0;
    }
}

// Only the error text tells a cancelled run from a failed one, so whatever ends a run on a cancel
// must report exactly cancelled_text.
history::RunStatus status_of(const std::optional<std::string>& error)
{
    if (!error) return history::RunStatus::Done;
    return *error == cancelled_text ? history::RunStatus::Cancelled : history::RunStatus::Failed;
}

// A figure as the run's report wrote it, so that the history and its export read the same.
std::optional<double> as_written(std::optional<double> figure)
{
    if (figure) figure = written_figure(*figure);
    return figure;
}

std::optional<history::WorkingRow> working_row(const std::optional<WorkingSnapshot>& snapshot)
{
    if (!snapshot) return std::nullopt;
    // Indexed by the number of the confidence value, so the order must match the enum's, and a
    // value above 2 would read past the end.
    constexpr const char* confidence_names[] = { "Low", "Medium", "High" };
    return history::WorkingRow { written_figure(snapshot->capacity_mbps), snapshot->connections,
        as_written(snapshot->rpm), as_written(snapshot->working_latency_ms),
        confidence_names[static_cast<int>(snapshot->confidence)] };
}

// The stage flags decide what is copied, not the figures: a plain number such as the byte count
// cannot say that it was not measured. The columns of a stage that did not finish are left
// untouched.
void copy_figures(history::RunRow& row, const engine::MeasuredStages& measured)
{
    const auto& figures = measured.figures;
    if (measured.latency) {
        row.latency_ms = as_written(figures.latency_ms);
        row.jitter_ms = as_written(figures.jitter_ms);
    }
    if (measured.download) {
        row.download_mbps = as_written(figures.download_mbps);
        row.download_bytes = static_cast<std::int64_t>(figures.download_bytes);
        row.download_loaded_latency_ms = as_written(figures.download_loaded_latency_ms);
        row.download_loaded_jitter_ms = as_written(figures.download_loaded_jitter_ms);
    }
    if (measured.upload) {
        row.upload_mbps = as_written(figures.upload_mbps);
        row.upload_bytes = static_cast<std::int64_t>(figures.upload_bytes);
        row.upload_loaded_latency_ms = as_written(figures.upload_loaded_latency_ms);
        row.upload_loaded_jitter_ms = as_written(figures.upload_loaded_jitter_ms);
    }
}

// Takes any variant that has StoreFailure among its types, so that the results of different store
// calls are checked in one way. The failure is copied out and the variant stays usable.
std::optional<history::StoreFailure> failure_in(const auto& result)
{
    if (const auto* failure = std::get_if<history::StoreFailure>(&result)) return *failure;
    return std::nullopt;
}

// Whether each of the probe's last runs was bad, oldest first; runs that say nothing about the
// line (skipped, stopped) are left out.
std::vector<bool> recent_badness(
    const std::vector<history::RunRow>& runs, const history::AlertRule& rule, const history::Plan& plan)
{
    std::vector<bool> bad;
    // Failed runs stay in and judge_run decides about them. The result can therefore be shorter
    // than the list of runs, but it keeps its order.
    for (const auto& run : runs)
        if (run.status != history::RunStatus::Skipped && run.status != history::RunStatus::Cancelled)
            bad.push_back(judge_run(run, rule, plan).has_value());
    return bad;
}

int send_edge(history::Edge edge, const history::RunRow& row, const history::Plan& plan,
    const AlertOptions& alerts, int status)
{
    AlertNotice notice { edge == history::Edge::Opened ? "opened" : "closed", row.probe, {},
        judge_run(row, alerts.rule, plan), row, plan };
    notice.reason = notice.bad ? notice.bad->reason : "runs are good again";
    std::fprintf(stderr, "Incident %s: %s\n", notice.event.c_str(), notice.reason.c_str());
    const auto failures = deliver_alert(notice, alerts);
    for (const auto& failure : failures)
        std::fprintf(stderr, "Error: %s\n", failure.c_str());
    // A failed delivery changes only exit_success, into exit_alert_failed; a status that already
    // tells of a problem is returned as it came.
    return failures.empty() || status != exit_success ? status : exit_alert_failed;
}

// The incident's next state after the run was kept, with its edge sent; the exit status.
std::variant<int, history::StoreFailure> follow_incident(history::HistoryStore& store,
    const history::RunRow& row, const AlertOptions& alerts, int status,
    const std::function<int()>& confirm_run)
{
    const auto plan = store.plan();
    if (auto failed = failure_in(plan)) return *failed;
    const auto state = history::load_incident(store, row.probe);
    if (auto failed = failure_in(state)) return *failed;
    // The run was recorded before this call, so it takes part in the judgement of the last runs.
    const auto recent = store.latest(row.probe, static_cast<std::size_t>(alerts.rule.of_last));
    if (auto failed = failure_in(recent)) return *failed;
    // std::get would throw on the wrong alternative; the failure case has returned above.
    const auto& kept_plan = std::get<history::Plan>(plan);
    // The last argument is true when no confirmation was asked for or when this run is itself the
    // confirming one.
    const auto step = history::next_incident_state(std::get<history::IncidentState>(state),
        recent_badness(std::get<std::vector<history::RunRow>>(recent), alerts.rule, kept_plan), alerts.rule,
        !alerts.confirm || alerts.confirming);
    // Returns before the save, so this run leaves the stored incident as it was, and the
    // confirming run's status takes the place of this one's.
    if (step.edge == history::Edge::NeedsConfirmation) {
        std::fprintf(stderr, "Confirming with one more run...\n");
        return confirm_run();
    }
    // Saved even without an edge, and before the alert goes out: a failed save sends no alert, and
    // a failed delivery leaves the new state in place.
    if (auto failed = history::save_incident(store, row.probe, step.state)) return *failed;
    if (step.edge == history::Edge::None) return status;
    return send_edge(step.edge, row, kept_plan, alerts, status);
}

} // namespace

// Takes a new run id at each call, so a run should be turned into a row only once; a second row
// would count as another run.
history::RunRow row_of(
    const RunRecord& record, std::chrono::system_clock::time_point ended, const std::string& probe)
{
    history::RunRow row;
    row.run_id = history::new_run_id();
    row.started_unix_ms = unix_ms(record.started);
    row.ended_unix_ms = unix_ms(ended);
    row.probe = probe.empty() ? host_name() : probe;
    row.download_url = stored_url(record.config.download_url);
    row.upload_url = stored_url(record.config.upload_url);
    row.interface_name = record.config.route.source_interface;
    row.ip_version = ip_version_number(record.config.route.ip_version);
    row.program_version = BRISKLANE_VERSION;
    row.status = status_of(record.error);
    row.error = record.error;
    copy_figures(row, record.measured);
    // Null when there are no working-conditions results; a direction that did not finish leaves
    // just its own row empty.
    if (record.responsiveness != nullptr) {
        row.download_working = working_row(record.responsiveness->download);
        row.upload_working = working_row(record.responsiveness->upload);
    }
    return row;
}

int record_if_asked(const RunRecord& record, const HistoryOptions& options, int status,
    const std::function<int()>& confirm_run)
{
    // A run for a server is kept here too: the history is its queue while the server cannot take it.
    if (!options.record && options.report.url.empty()) return status;
    const auto row = row_of(record, std::chrono::system_clock::now(), options.probe);
    auto opened = history::HistoryStore::open(history_file(options.file));
    std::optional<history::StoreFailure> failed;
    if (auto* failure = std::get_if<history::StoreFailure>(&opened)) {
        failed = std::move(*failure);
    } else {
        auto& store = std::get<history::HistoryStore>(opened);
        // Set before follow_incident reads the plan back from the store to judge the runs by it.
        failed = store.set_plan({ options.plan_down_mbps, options.plan_up_mbps });
        // From here each step runs only while `failed` is empty, so the first failure is the one
        // that gets reported.
        if (!failed) failed = store.record(row);
        if (!failed) note_back_off(options, row.probe, row.error);
        if (!failed && !options.report.url.empty())
            status = send_runs(store, row.run_id, options.report, status);
        if (!failed && options.alerts.any()) {
            auto followed = follow_incident(store, row, options.alerts, status, confirm_run);
            // An int is the final status. Otherwise the variant holds a StoreFailure, which goes
            // on to the report below.
            if (const auto* next = std::get_if<int>(&followed)) return *next;
            failed = std::get<history::StoreFailure>(std::move(followed));
        }
    }
    if (!failed) return status;
    // stdout may be buffered while stderr is not; without the flush the error could show up ahead
    // of the figures.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s; the run was not recorded\n", failed->text.c_str());
    return status == exit_success ? exit_history_failed : status;
}

} // namespace brisklane::cli
