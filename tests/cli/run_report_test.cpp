/*
 * Builds run records by hand and checks the text that format_run and stable_error_label make of
 * them, without measuring anything. One record goes through CSV, JSON and Prometheus to compare
 * how figures are rounded. The other tests cover what must not differ between alike failures and
 * what is left out when only the stage was asked for.
 */
#include "cli/run_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brisklane::cli {
namespace {

using namespace std::chrono_literals;

// Sums of measured figures carry binary rounding; a report writes what the figure means.
TEST(RunReport, EveryFormWritesAFigureAsItsShortestTextToAMicrosecond)
{
    TestConfig config { "http://127.0.0.1:9/__down", "http://127.0.0.1:9/__up", 10s };
    engine::MeasuredStages measured;
    // Marks the latency stage as measured, alongside the two figures it yields.
    measured.latency = true;
    // Has more digits than a report keeps: to three decimals of a millisecond, 12.3456789 becomes
    // 12.346.
    measured.figures.latency_ms = 12.3456789;
    measured.figures.jitter_ms = 0.1 + 0.067; // 0.16699999999999998
    const RunRecord record { config, std::chrono::system_clock::time_point {}, measured, "Cancelled" };

    const auto csv = format_run(MachineFormat::Csv, record);
    EXPECT_NE(csv.find(",12.346,0.167,"), std::string::npos) << csv;
    const auto json = format_run(MachineFormat::Json, record);
    EXPECT_NE(json.find("\"latency_ms\":12.346,\"jitter_ms\":0.167,"), std::string::npos) << json;
    const auto metrics = format_run(MachineFormat::Prometheus, record);
    // Prometheus figures are in seconds, so the decimals move by three places: 12.346 ms is
    // written as 0.012346 and 0.167 ms as 0.000167.
    EXPECT_NE(metrics.find("} 0.012346\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("} 0.000167\n"), std::string::npos) << metrics;
}

TEST(RunReport, ThePrometheusErrorLabelLeavesOutTheRandomCacheBuster)
{
    struct Case {
        const char* text;
        const char* label;
    };
    // Only the digits after "cb=" go; the name, the equals sign and any parameter after it stay.
    // The rows put it last, first, absent, inside a longer word, and as bare text outside any URL.
    const Case cases[] = {
        { "Latency check failed: error sending request for url "
          "(http://h:1/__down?bytes=0&cb=8812731)\nCause: "
          "the server refused the connection",
            "Latency check failed: error sending request for url (http://h:1/__down?bytes=0&cb=)\nCause: the "
            "server refused the connection" },
        { "Download failed: error sending request for url (http://h/__down?cb=77&bytes=100000)",
            "Download failed: error sending request for url (http://h/__down?cb=&bytes=100000)" },
        { "Upload failed: HTTP 404 Not Found", "Upload failed: HTTP 404 Not Found" },
        // Only a query parameter of that name.
        { "Download failed: error sending request for url (http://h/abcb=1)",
            "Download failed: error sending request for url (http://h/abcb=1)" },
        { "cb=", "cb=" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stable_error_label(c.text), c.label);
    }
    // Two runs that failed alike write the same series.
    TestConfig config { "http://h/__down", "http://h/__up", 10s };
    const engine::MeasuredStages measured;
    const RunRecord first { config, {}, measured,
        "Download failed: error sending request for url (http://h/__down?bytes=1&cb=1)" };
    const RunRecord second { config, {}, measured,
        "Download failed: error sending request for url (http://h/__down?bytes=1&cb=2)" };
    // The texts differ only in cb=1 and cb=2. Left in the label, that value would start a new time
    // series for each failed run.
    EXPECT_EQ(format_run(MachineFormat::Prometheus, first), format_run(MachineFormat::Prometheus, second));
}

TEST(RunReport, TheStageAloneHasNoPhaseDuration)
{
    TestConfig config { "http://h/__down", "http://h/__up", 10s };
    const engine::MeasuredStages measured;
    const WorkingResults working;
    // The record takes the address of the working results, so they are declared first and must
    // outlive it. The error is empty, and the last value says that no run was asked for.
    RunRecord record { config, {}, measured, std::nullopt, &working, false };
    EXPECT_NE(format_run(MachineFormat::Json, record).find("\"duration_secs\":null"), std::string::npos);
    EXPECT_EQ(format_run(MachineFormat::Prometheus, record).find("brisklane_phase_duration_seconds"),
        std::string::npos);
    // Only this field changes, so the 10 s configured above show up because of it and nothing
    // else.
    record.run_asked = true;
    EXPECT_NE(format_run(MachineFormat::Json, record).find("\"duration_secs\":10"), std::string::npos);
}

} // namespace
} // namespace brisklane::cli
