#pragma once

#include "history/history_store.hpp"
#include "history/run_row.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklane::history {

// When runs count as bad, and how many make an incident. The defaults are what a person watching
// a home line would pick: one slow evening run is noise, three of the last five is a problem.
struct AlertRule {
    int bad_runs = 3; // M
    int of_last = 5; // of the last N runs
    double plan_percent = 70.0; // a rate below this share of the plan is bad
    double latency_ms = 100.0; // idle latency above this is bad
    double working_latency_ms = 300.0; // working (or loaded) latency above this is bad
    int good_runs_to_close = 3; // K good runs in a row end an incident
};

// Why a run is bad: the figure beside the threshold it crossed.
struct BadRun {
    std::string reason; // "download 41.2 Mbps below 70 Mbps (70% of the 100 Mbps plan)"
    std::string metric; // "download_mbps", "latency_ms", ..., or "error"
    std::optional<double> measured;
    std::optional<double> threshold;
};

// A skipped run says nothing about the line; it is neither good nor bad.
[[nodiscard]] std::optional<BadRun> judge_run(const RunRow& run, const AlertRule& rule, const Plan& plan);

struct IncidentState {
    bool open = false;
    int good_streak = 0; // good runs in a row while open
};

enum class Edge {
    None,
    Opened,
    Closed,
    // The rule would open an incident, but --confirm asks for one more run first.
    NeedsConfirmation,
};

struct IncidentStep {
    IncidentState state;
    Edge edge = Edge::None;
};

// The next state after the newest run. `recent_bad` holds, for the last runs newest last (skipped
// ones left out), whether each was bad; `confirmed` says the newest run is itself a confirming run
// (or that none is asked for).
[[nodiscard]] IncidentStep next_incident_state(
    IncidentState state, const std::vector<bool>& recent_bad, const AlertRule& rule, bool confirmed);

// The state as the store keeps it between runs, one per probe.
[[nodiscard]] StoreResult<IncidentState> load_incident(HistoryStore& store, const std::string& probe);
[[nodiscard]] std::optional<StoreFailure> save_incident(
    HistoryStore& store, const std::string& probe, const IncidentState& state);

} // namespace brisklane::history
