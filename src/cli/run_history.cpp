#include "cli/run_history.hpp"

#include "base/result.hpp"
#include "cli/exit_status.hpp"
#include "history/history_store.hpp"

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
        return 0;
    }
}

history::RunStatus status_of(const std::optional<std::string>& error)
{
    if (!error) return history::RunStatus::Done;
    return *error == cancelled_text ? history::RunStatus::Cancelled : history::RunStatus::Failed;
}

std::optional<history::WorkingRow> working_row(const std::optional<WorkingSnapshot>& snapshot)
{
    if (!snapshot) return std::nullopt;
    constexpr const char* confidence_names[] = { "Low", "Medium", "High" };
    return history::WorkingRow { snapshot->capacity_mbps, snapshot->connections, snapshot->rpm,
        snapshot->working_latency_ms, confidence_names[static_cast<int>(snapshot->confidence)] };
}

void copy_figures(history::RunRow& row, const engine::MeasuredStages& measured)
{
    const auto& figures = measured.figures;
    if (measured.latency) {
        row.latency_ms = figures.latency_ms;
        row.jitter_ms = figures.jitter_ms;
    }
    if (measured.download) {
        row.download_mbps = figures.download_mbps;
        row.download_bytes = static_cast<std::int64_t>(figures.download_bytes);
        row.download_loaded_latency_ms = figures.download_loaded_latency_ms;
        row.download_loaded_jitter_ms = figures.download_loaded_jitter_ms;
    }
    if (measured.upload) {
        row.upload_mbps = figures.upload_mbps;
        row.upload_bytes = static_cast<std::int64_t>(figures.upload_bytes);
        row.upload_loaded_latency_ms = figures.upload_loaded_latency_ms;
        row.upload_loaded_jitter_ms = figures.upload_loaded_jitter_ms;
    }
}

} // namespace

std::string stored_url(const std::string& url)
{
    auto end = url.find_first_of("?#");
    std::string kept = url.substr(0, end);
    const auto scheme = kept.find("://");
    if (scheme == std::string::npos) return kept;
    const auto authority = scheme + 3;
    const auto path = kept.find('/', authority);
    const auto at = kept.rfind('@', path == std::string::npos ? kept.size() : path);
    if (at != std::string::npos && at >= authority) kept.erase(authority, at + 1 - authority);
    return kept;
}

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
    if (record.responsiveness != nullptr) {
        row.download_working = working_row(record.responsiveness->download);
        row.upload_working = working_row(record.responsiveness->upload);
    }
    return row;
}

int record_if_asked(const RunRecord& record, const HistoryOptions& options, int status)
{
    if (!options.record) return status;
    const auto row = row_of(record, std::chrono::system_clock::now(), options.probe);
    auto opened = history::HistoryStore::open(history_file(options.file));
    std::optional<history::StoreFailure> failed;
    if (auto* failure = std::get_if<history::StoreFailure>(&opened)) {
        failed = std::move(*failure);
    } else {
        auto& store = std::get<history::HistoryStore>(opened);
        failed = store.set_plan({ options.plan_down_mbps, options.plan_up_mbps });
        if (!failed) failed = store.record(row);
    }
    if (!failed) return status;
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s; the run was not recorded\n", failed->text.c_str());
    return status == exit_success ? exit_history_failed : status;
}

} // namespace brisklane::cli
