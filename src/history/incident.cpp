/*
 * Turns measured runs into verdicts, and a series of verdicts into an incident that opens and
 * closes. judge_run compares one run with the rule and the plan, while next_incident_state works
 * from a list of such verdicts and the previous state. Neither touches the store: the state lasts
 * between runs only through load_incident and save_incident, which share one key and one text
 * format per probe.
 */
#include "history/incident.hpp"

#include <algorithm>
#include <cstdio>

namespace brisklane::history {

namespace {

std::string figure_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A rate equal to the threshold passes: with a 100 Mbps plan and 70 percent the threshold is 70,
// so 70.0 is fine and 69.9 is bad. Without a measured rate or a plan figure there is nothing to
// compare, and the run is not bad on this count.
std::optional<BadRun> rate_below_plan(const char* direction, const std::optional<double>& rate_mbps,
    const std::optional<double>& plan_mbps, double percent)
{
    if (!rate_mbps || !plan_mbps) return std::nullopt;
    const double threshold = *plan_mbps * percent / 100.0;
    if (*rate_mbps >= threshold) return std::nullopt;
    return BadRun { std::string(direction) + " " + figure_text(*rate_mbps) + " Mbps below "
            + figure_text(threshold) + " Mbps (" + figure_text(percent) + "% of the "
            + figure_text(*plan_mbps) + " Mbps plan)",
        std::string(direction) + "_mbps", rate_mbps, threshold };
}

std::optional<BadRun> latency_above(
    const char* name, const char* metric, const std::optional<double>& value_ms, double threshold_ms)
{
    if (!value_ms || *value_ms <= threshold_ms) return std::nullopt;
    return BadRun { std::string(name) + " " + figure_text(*value_ms) + " ms above "
            + figure_text(threshold_ms) + " ms",
        metric, value_ms, threshold_ms };
}

// The run's working latency: the responsiveness stage's where it ran, else the loaded latency.
std::optional<double> working_latency(const RunRow& run)
{
    std::optional<double> worst;
    for (const auto* working : { &run.download_working, &run.upload_working })
        if (*working && (*working)->working_latency_ms)
            worst = std::max(worst.value_or(0.0), *(*working)->working_latency_ms);
    // One working figure, from either direction, is enough to leave both loaded latencies out.
    if (worst) return worst;
    for (const auto* loaded : { &run.download_loaded_latency_ms, &run.upload_loaded_latency_ms })
        if (*loaded) worst = std::max(worst.value_or(0.0), **loaded);
    return worst;
}

} // namespace

// The first check that fails gives the only reason, so a run with both a slow download and high
// latency is reported for its download.
std::optional<BadRun> judge_run(const RunRow& run, const AlertRule& rule, const Plan& plan)
{
    if (run.status == RunStatus::Skipped || run.status == RunStatus::Cancelled) return std::nullopt;
    if (run.status == RunStatus::Failed)
        return BadRun { "run failed: " + run.error.value_or("no reason given"), "error", std::nullopt,
            std::nullopt };
    if (auto bad = rate_below_plan("download", run.download_mbps, plan.down_mbps, rule.plan_percent))
        return bad;
    if (auto bad = rate_below_plan("upload", run.upload_mbps, plan.up_mbps, rule.plan_percent)) return bad;
    if (auto bad = latency_above("latency", "latency_ms", run.latency_ms, rule.latency_ms)) return bad;
    return latency_above(
        "working latency", "working_latency_ms", working_latency(run), rule.working_latency_ms);
}

IncidentStep next_incident_state(
    IncidentState state, const std::vector<bool>& recent_bad, const AlertRule& rule, bool confirmed)
{
    if (recent_bad.empty()) return { state, Edge::None };
    const bool newest_bad = recent_bad.back();
    if (state.open) {
        // With good_runs_to_close at 3, good, good, bad leaves the streak at 0, and three more
        // good runs are needed to close.
        state.good_streak = newest_bad ? 0 : state.good_streak + 1;
        if (state.good_streak < rule.good_runs_to_close) return { state, Edge::None };
        return { IncidentState {}, Edge::Closed };
    }
    // Capped at the size so that the subtraction below cannot step before the first element.
    const auto window = std::min<std::size_t>(recent_bad.size(), static_cast<std::size_t>(rule.of_last));
    const auto bad
        = std::count(recent_bad.end() - static_cast<std::ptrdiff_t>(window), recent_bad.end(), true);
    // An incident opens on a bad run only: a good run that follows bad ones is no news.
    if (!newest_bad || bad < rule.bad_runs) return { state, Edge::None };
    // The state stays closed here, so the incident opens only on a later call with `confirmed`
    // set.
    if (!confirmed) return { state, Edge::NeedsConfirmation };
    return { IncidentState { true, 0 }, Edge::Opened };
}

StoreResult<IncidentState> load_incident(HistoryStore& store, const std::string& probe)
{
    auto value = store.setting("incident:" + probe);
    if (auto* failure = std::get_if<StoreFailure>(&value)) return std::move(*failure);
    IncidentState state;
    int open = 0;
    int streak = 0;
    // Both numbers must parse; a missing or malformed value leaves the default, a closed incident
    // with no streak. The format must match what save_incident writes, such as "open=1 good=2".
    if (const auto& text = std::get<std::optional<std::string>>(value);
        text && std::sscanf(text->c_str(), "open=%d good=%d", &open, &streak) == 2)
        state = { open != 0, streak };
    return state;
}

std::optional<StoreFailure> save_incident(
    HistoryStore& store, const std::string& probe, const IncidentState& state)
{
    return store.set_setting("incident:" + probe,
        "open=" + std::to_string(state.open ? 1 : 0) + " good=" + std::to_string(state.good_streak));
}

} // namespace brisklane::history
