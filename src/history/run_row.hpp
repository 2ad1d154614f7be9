#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brisklane::history {

// How a stored run ended. A skipped run (budget spent, backing off after a server's 429 or 503)
// is kept too, so that a gap in the history says why it is there.
enum class RunStatus : std::uint8_t {
    Done,
    Failed,
    Cancelled,
    Skipped,
};

// Who sent a run to a server: a probe with its token, or the server's own page in a browser. A
// run the command line keeps for itself counts as a probe's.
enum class RunSource : std::uint8_t {
    Probe,
    Page,
};

// One direction of the working-conditions stage, when it finished.
struct WorkingRow {
    double capacity_mbps = 0.0;
    std::int64_t connections = 0;
    std::optional<double> rpm;
    std::optional<double> working_latency_ms;
    std::string confidence; // "Low", "Medium" or "High"
};

// One run as the store keeps it; a figure the run did not measure is none.
struct RunRow {
    std::int64_t run_id = 0; // random, so that an export merged back is recognised
    std::int64_t started_unix_ms = 0; // UTC
    std::int64_t ended_unix_ms = 0;
    std::string probe; // which machine measured
    std::string download_url; // without its query string
    std::string upload_url;
    std::string interface_name; // empty: the system's choice
    int ip_version = 0; // 0 either, 4 or 6
    std::string program_version;
    RunStatus status = RunStatus::Done;
    std::optional<std::int64_t> download_bytes;
    std::optional<std::int64_t> upload_bytes;
    std::optional<double> latency_ms;
    std::optional<double> jitter_ms;
    std::optional<double> download_mbps;
    std::optional<double> upload_mbps;
    std::optional<double> download_loaded_latency_ms;
    std::optional<double> download_loaded_jitter_ms;
    std::optional<double> upload_loaded_latency_ms;
    std::optional<double> upload_loaded_jitter_ms;
    std::optional<WorkingRow> download_working;
    std::optional<WorkingRow> upload_working;
    std::optional<std::string> error; // the failure text, or why the run was skipped
    RunSource source = RunSource::Probe;
    // The address a server received the run from, shortened unless it was asked to keep it whole;
    // none for a run measured here.
    std::optional<std::string> client_address;
};

[[nodiscard]] const char* status_name(RunStatus status);
[[nodiscard]] std::optional<RunStatus> status_from_name(const std::string& name);
[[nodiscard]] const char* source_name(RunSource source);

} // namespace brisklane::history
