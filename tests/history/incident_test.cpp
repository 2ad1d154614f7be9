#include "history/incident.hpp"

#include <gtest/gtest.h>

namespace brisklane::history {
namespace {

// The runs of a probe one after another ('B' bad, 'g' good), fed to the state machine as a
// recorder does, with the edges it sends.
struct IncidentCase {
    const char* name;
    const char* runs;
    bool confirm; // --confirm: a would-be opening asks for one more run, which is fed next
    const char* edges; // per run: '.' none, 'O' opened, 'C' closed, '?' asks for a confirming run
};

TEST(IncidentStateMachine, OpensOnceClosesOnceAndConfirmsBeforeOpening)
{
    const AlertRule rule; // 3 of the last 5, closed after 3 good runs
    const IncidentCase cases[] = {
        { "two bad of five stay quiet", "BgBgg", false, "....." },
        { "three of five open once", "BgBgB", false, "....O" },
        { "more bad runs send nothing more", "BBBBBB", false, "..O..." },
        { "three good runs in a row close once", "BBBgggg", false, "..O..C." },
        { "a bad run restarts the count of good ones", "BBBggBggg", false, "..O.....C" },
        { "a good run after bad ones opens nothing", "BgBgBg", false, "....O." },
        { "confirmation asked, and a bad confirming run opens", "BBBB", true, "..?O" },
        { "a good confirming run opens nothing", "BBBg", true, "..?." },
    };
    for (const auto& c : cases) {
        IncidentState state;
        std::vector<bool> recent;
        std::string edges;
        bool confirming = false;
        for (const char* run = c.runs; *run != '\0'; ++run) {
            recent.push_back(*run == 'B');
            const auto step = next_incident_state(state, recent, rule, !c.confirm || confirming);
            confirming = step.edge == Edge::NeedsConfirmation;
            state = step.state;
            edges += step.edge == Edge::Opened ? 'O'
                : step.edge == Edge::Closed    ? 'C'
                : confirming                   ? '?'
                                               : '.';
        }
        EXPECT_EQ(edges, c.edges) << c.name;
    }
}

TEST(IncidentStateMachine, BadRunsNameTheThresholdBesideTheFigure)
{
    const AlertRule rule;
    const Plan plan { 100.0, 20.0 };
    struct Row {
        const char* name;
        RunRow run;
        const char* metric; // none: a good run
        const char* reason;
    };
    RunRow good;
    good.download_mbps = 95.0;
    good.upload_mbps = 19.0;
    good.latency_ms = 12.0;
    good.download_loaded_latency_ms = 80.0;
    RunRow slow = good;
    slow.download_mbps = 41.2;
    RunRow laggy = good;
    laggy.upload_loaded_latency_ms = 420.0;
    RunRow failed;
    failed.status = RunStatus::Failed;
    failed.error = "Download failed: HTTP 503 Service Unavailable";
    RunRow skipped;
    skipped.status = RunStatus::Skipped;
    const Row rows[] = {
        { "good", good, nullptr, "" },
        { "slow", slow, "download_mbps",
            "download 41.2 Mbps below 70.0 Mbps (70.0% of the 100.0 Mbps plan)" },
        { "laggy", laggy, "working_latency_ms", "working latency 420.0 ms above 300.0 ms" },
        { "failed", failed, "error", "run failed: Download failed: HTTP 503 Service Unavailable" },
        { "skipped", skipped, nullptr, "" },
    };
    for (const auto& row : rows) {
        const auto bad = judge_run(row.run, rule, plan);
        ASSERT_EQ(bad.has_value(), row.metric != nullptr) << row.name;
        if (!bad) continue;
        EXPECT_EQ(bad->metric, row.metric) << row.name;
        EXPECT_EQ(bad->reason, row.reason) << row.name;
    }
}

} // namespace
} // namespace brisklane::history
