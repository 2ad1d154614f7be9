#pragma once

#include "history/run_row.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklane::server {

// Why a request or a connection was turned away, as the metrics name the cause.
enum class Refusal : std::uint8_t {
    Cap, // 503: the server's connection cap
    ClientCap, // a client's own share of connections
    BadRequest, // 400
    Timeout, // 408
    TooLarge, // 413
    UriTooLong, // 414
    HeadTooLarge, // 431
};
inline constexpr std::size_t refusal_count = 7;

// The refusal an answer's status code stands for, or none for a status that is no refusal.
[[nodiscard]] std::optional<Refusal> refusal_of(unsigned status_code);

// A counter that threads bump without a lock. Each sits on a cache line of its own: counters
// bumped by different threads on one line would make every bump a cache miss on the others.
struct alignas(64) Counter {
    std::atomic<std::uint64_t> value { 0 };
    void add(std::uint64_t amount = 1) { value.fetch_add(amount, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t read() const { return value.load(std::memory_order_relaxed); }
};

// What the server has done since it started, for an operator's monitoring; bumped where each thing
// happens, read whole by a scrape (each figure on its own: a scrape may see one bump before another).
struct ServerMetrics {
    Counter downloads; // download answers begun
    Counter uploads; // upload bodies read whole and answered
    Counter sent_bytes; // download bodies' bytes
    Counter received_bytes; // upload bodies' bytes
    alignas(64) std::atomic<std::int64_t> open_connections { 0 };
    std::array<Counter, refusal_count> refused;
    Counter tls_handshakes;
    Counter tls_failures;
    Counter results_stored;
    Counter results_refused;

    void refuse(Refusal cause) { refused[static_cast<std::size_t>(cause)].add(); }
};

// The counters in Prometheus' text exposition format, each with its HELP and TYPE lines.
[[nodiscard]] std::string metrics_text(const ServerMetrics& metrics);

// A probe's last run for one target, and whether the history's alert rule finds it bad.
struct LastResult {
    history::RunRow run;
    bool bad = false;
};

// How long after its end a run is also given as one sample stamped with its own time, so that
// Prometheus keeps one sample per run and a rule can count runs. Prometheus refuses samples more
// than about an hour older than its newest, so a run stops being given well before that.
inline constexpr std::int64_t judged_run_ms = 30 * 60 * 1000;

// The last result of each probe and target, as gauges in base units with the probe's name and the
// download URL as labels, the time of each, and for a run that ended within `judged_run_ms` of
// `now_unix_ms` its verdict as a sample of its own time.
[[nodiscard]] std::string last_results_text(const std::vector<LastResult>& results, std::int64_t now_unix_ms);

// The type of an answer in that format.
inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

} // namespace brisklane::server
