#pragma once

#include "app/channel.hpp"
#include "engine/responsiveness_math.hpp"
#include "engine/time_span.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisklane {

enum class IpVersion : std::uint8_t {
    Any,
    V4,
    V6,
};

// Which way a run's connections leave this machine. The defaults leave both choices to the
// system, as the window always does.
struct NetworkRoute {
    IpVersion ip_version = IpVersion::Any;
    // An interface name or one of this machine's addresses, checked by the caller; empty for any.
    std::string source_interface;
};

// The parameters of one run, moved to the worker, which owns them for the whole run.
struct TestConfig {
    std::string download_url; // trimmed, never empty
    std::string upload_url; // trimmed, never empty
    Span phase_duration; // whole seconds, at least 1
    // Latency probes on a second connection while each transfer phase runs; off gives the plain
    // run, whose six results are measured the same either way.
    bool loaded_latency = true;
    NetworkRoute route {};
    // The working-conditions stage (capacity over several connections and responsiveness) after a
    // run that measured its six results; the six are the same either way.
    bool responsiveness = false;
};

// One shared atomic boolean per run. Only the window sets it, only the worker reads it, and it is
// never reset: the next run gets a fresh flag. Copies share the same flag.
class CancelFlag {
public:
    CancelFlag()
        : m_flag(std::make_shared<std::atomic<bool>>(false))
    {
    }

    void set() const { m_flag->store(true, std::memory_order_seq_cst); }
    bool is_set() const { return m_flag->load(std::memory_order_seq_cst); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

enum class Phase : std::uint8_t {
    Download = 0,
    Upload = 1,
};

[[nodiscard]] constexpr std::string_view phase_name(Phase phase)
{
    return phase == Phase::Download ? "Download" : "Upload";
}

struct ProgressSnapshot {
    Span elapsed; // never more than `duration`
    Span duration;
    double mbps = 0.0;
    std::uint64_t bytes = 0;
    Phase phase = Phase::Download;
};

struct TestResults {
    double latency_ms = 0.0;
    double jitter_ms = 0.0;
    double download_mbps = 0.0;
    double upload_mbps = 0.0;
    std::uint64_t download_bytes = 0;
    std::uint64_t upload_bytes = 0;
    // Latency and jitter while each phase kept the path busy; none when a phase gave fewer than
    // three probe answers (or the probes were off).
    std::optional<double> download_loaded_latency_ms {};
    std::optional<double> download_loaded_jitter_ms {};
    std::optional<double> upload_loaded_latency_ms {};
    std::optional<double> upload_loaded_jitter_ms {};
};

// One direction of the working-conditions stage: where it stands after an interval, or what it
// measured once it has finished.
struct WorkingSnapshot {
    Phase phase = Phase::Download;
    std::size_t intervals = 0; // one second each
    std::size_t interval_limit = 0; // the direction's time limit
    double capacity_mbps = 0.0;
    int connections = 0;
    std::optional<double> rpm; // none until probes of both kinds have answered
    engine::Confidence confidence = engine::Confidence::Low;
    std::optional<double> working_latency_ms;
};

// The directions of the stage that finished.
struct WorkingResults {
    std::optional<WorkingSnapshot> download;
    std::optional<WorkingSnapshot> upload;
};

struct StatusText {
    std::string text;
};
struct ProgressReport {
    ProgressSnapshot snapshot;
};
struct RunResults {
    TestResults results;
};
// The failure text without any prefix; the window adds "Error: ".
struct RunError {
    std::string text;
};
// Always the last event of a run.
struct Finished { };
// The working-conditions stage, which a run that asked for it sends after `RunResults`: the
// running direction after each interval (and at its start, with no interval yet), and each
// direction that finished, once the stage has ended.
struct WorkingProgress {
    WorkingSnapshot snapshot;
};
struct WorkingResult {
    WorkingSnapshot figures;
};

// The variant order is the event's tag and must not change; new events go at the end.
using TestEvent = std::variant<StatusText, ProgressReport, RunResults, RunError, Finished, WorkingProgress,
    WorkingResult>;

using EventSender = Sender<TestEvent>;
using EventReceiver = Receiver<TestEvent>;

} // namespace brisklane
