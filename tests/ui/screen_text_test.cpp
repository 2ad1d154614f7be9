/*
 * Pins the exact text and bar fractions that the screen helpers produce for a speed test:
 * progress, final results, and responsiveness under load. Most tests build plain snapshots or
 * results by hand, pass them to a formatter and compare the whole output, so a change in spacing,
 * rounding or wording shows up as a failure. The tests share no state and can run in any order.
 * Tables of cases carry a trace, which tells which row failed inside the loop.
 */
#include "ui/screen_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace brisklane::ui {
namespace {

using namespace std::chrono_literals;

TEST(ProgressDisplay, FractionIsTheShareOfTheBudgetWithinZeroAndOne)
{
    struct Case {
        Span elapsed;
        Span duration;
        float fraction;
    };
    const Case cases[] = {
        { 0s, 10s, 0.0f },
        { 2'500ms, 10s, 0.25f },
        { 10s, 10s, 1.0f },
        { 12s, 10s, 1.0f }, // an overrun never shows more than a full bar
        { 3s, 0s, 0.0f }, // no budget: never a full bar
        { 0s, 0s, 0.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed.count());
        // Exact float comparison works here because 0, 0.25 and 1 have exact binary forms; a
        // fraction such as 0.1 would need a tolerance or the same rounding on both sides.
        EXPECT_EQ(progress_fraction({ c.elapsed, c.duration, 0.0, 0, Phase::Download }), c.fraction);
    }
}

TEST(ProgressDisplay, DetailLineShowsBytesAndElapsedSeconds)
{
    struct Case {
        Span elapsed;
        std::uint64_t bytes;
        const char* detail;
    };
    // Units are binary: 47'500'000 / 1'048'576 is about 45.3 MB. The switch to GB depends on the
    // raw byte count, not the rounded text, so one byte below 2^30 still prints as 1024.0 MB.
    // 262'144 bytes is exactly 0.25 MB, a tie that rounds to the even digit, 0.2.
    const Case cases[] = {
        { 3'200ms, 47'500'000, "45.3 MB in 3.2s" },
        { 10s, 1'073'741'823, "1024.0 MB in 10.0s" },
        { 10s, 1'073'741'824, "1.00 GB in 10.0s" },
        { 3'250ms, 0, "0.0 MB in 3.2s" }, // 3.25 is exact in binary: the half goes to the even digit
        { 999'999'999ns, 262'144, "0.2 MB in 1.0s" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(progress_detail({ c.elapsed, 10s, 0.0, c.bytes, Phase::Upload }), c.detail);
    }
}

TEST(ProgressDisplay, PhaseLineNamesThePhase)
{
    EXPECT_EQ(phase_line({ 0s, 10s, 0.0, 0, Phase::Download }), "Download phase");
    EXPECT_EQ(phase_line({ 0s, 10s, 0.0, 0, Phase::Upload }), "Upload phase");
}

TEST(ResultsDisplay, SummaryLineKeepsTheDoubleSpacesAroundTheMiddleDot)
{
    const TestResults results { 12.5, 1.75, 94.37, 12.125, 432'652'288, 1'116'691'497 };
    // Jitter 1.75 is an exact tie and goes to the even digit, 1.8. The two escapes are the UTF-8
    // bytes of the middle dot; the space after them also ends the hex escape, which would
    // otherwise swallow a following hex digit.
    EXPECT_EQ(summary_line(results), "Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up");
    const TestResults zeros {};
    EXPECT_EQ(summary_line(zeros), "Jitter: 0.0 ms  \xC2\xB7  Data moved: 0.0 MB down / 0.0 MB up");
}

TEST(ResultsDisplay, LoadedLatencyNoteUsesTheLatencyFormat)
{
    // A missing measurement gives no note at all, while a measured 0.0 still gives one. The 12.5
    // case is a tie that rounds to the even 12.
    EXPECT_EQ(loaded_latency_note(std::nullopt), std::nullopt);
    EXPECT_EQ(loaded_latency_note(41.4), "Loaded latency 41 ms (one connection)");
    EXPECT_EQ(loaded_latency_note(12.5), "Loaded latency 12 ms (one connection)");
    EXPECT_EQ(loaded_latency_note(0.0), "Loaded latency 0 ms (one connection)");
}

// The word's thresholds, as the README states them: below 300 RPM Poor, 300 to 1000 Fair, above
// 1000 Good.
TEST(WorkingConditionsDisplay, TheWordFollowsTheThresholds)
{
    const std::pair<double, const char*> cases[] = { { 0.0, "Poor" }, { 299.9, "Poor" }, { 300.0, "Fair" },
        { 612.0, "Fair" }, { 1000.0, "Fair" }, { 1000.1, "Good" }, { 4.3e6, "Good" } };
    for (const auto& [rpm, word] : cases) {
        SCOPED_TRACE(rpm);
        EXPECT_EQ(rpm_word(rpm), word);
    }
}

// The row stands for the less responsive direction, and says "n/a" for what it does not have.
TEST(WorkingConditionsDisplay, RowTakesTheWorseDirectionAndMarksWhatIsMissing)
{
    const auto side
        = [](Phase phase, double mbps, int connections, std::optional<double> rpm, Confidence confidence) {
              // Latency is derived from the rate as 60000 ms / RPM, so 1500 RPM gives 40 ms and
              // 150 RPM gives 400 ms. The explicit optional type is needed because a double and
              // nullopt have no common type in a conditional expression.
              return WorkingSnapshot { phase, 4, 12, mbps, connections, rpm, confidence,
                  rpm ? std::optional<double>(60000.0 / *rpm) : std::nullopt };
          };
    struct Case {
        const char* name;
        WorkingResults working;
        const char* word;
        const char* rpms;
        const char* upload_value;
        const char* upload_note;
        // Without an idle figure the summary drops the whole "(idle: ...)" part instead of
        // printing "n/a".
        std::optional<double> idle_ms;
        const char* summary;
        const char* verdict;
    };
    // In the first case the download alone would rate Good at 1500 RPM, but the upload's 150 RPM
    // decides both word and verdict. When one direction is missing, the other decides alone. With
    // no RPM in either direction the word is "n/a" and the verdict is empty.
    const Case cases[] = {
        { "both",
            { side(Phase::Download, 941.2, 7, 1500.0, Confidence::High),
                side(Phase::Upload, 95.3, 1, 150.0, Confidence::Low) },
            "Poor", "1500 RPM down / 150 RPM up", "95.30 Mbps", "over 1 connection", 21.4,
            "Working latency: 40 ms down / 400 ms up (idle: 21 ms)  \xC2\xB7  Confidence: High / Low",
            "when full, the link stalls calls and games (bufferbloat)" },
        { "upload did not finish", { side(Phase::Download, 941.2, 7, 1500.0, Confidence::Medium), {} },
            "Good", "1500 RPM down / n/a up", "n/a", "not measured", 12.0,
            "Working latency: 40 ms down / n/a up (idle: 12 ms)  \xC2\xB7  Confidence: Medium / n/a",
            "the link stays quick when full" },
        { "fair, no idle figure", { side(Phase::Download, 94.1, 4, 300.0, Confidence::High), {} }, "Fair",
            "300 RPM down / n/a up", "n/a", "not measured", std::nullopt,
            "Working latency: 200 ms down / n/a up  \xC2\xB7  Confidence: High / n/a",
            "when full, the link slows calls and games down" },
        { "no RPM yet", { side(Phase::Download, 10.0, 2, std::nullopt, Confidence::Low), {} }, "n/a",
            "n/a down / n/a up", "n/a", "not measured", 3.0,
            "Working latency: n/a down / n/a up (idle: 3 ms)  \xC2\xB7  Confidence: Low / n/a", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkingRow row = working_row(c.working, c.idle_ms);
        EXPECT_EQ(row.responsiveness.value, c.word);
        EXPECT_EQ(row.responsiveness.note, c.rpms);
        EXPECT_EQ(row.upload.value, c.upload_value);
        EXPECT_EQ(row.upload.note, c.upload_note);
        EXPECT_EQ(row.summary, c.summary);
        EXPECT_EQ(row.verdict, c.verdict);
    }
}

TEST(WorkingConditionsDisplay, ProgressNamesTheDirectionAndTheFiguresSoFar)
{
    const WorkingSnapshot opening { Phase::Download, 0, 12, 0.0, 1, std::nullopt, Confidence::Low,
        std::nullopt };
    EXPECT_EQ(working_phase_line(opening), "Responsiveness (download): capacity in Mbit/s");
    // While a run is in progress a missing RPM reads "pending", unlike the "n/a" of the results
    // row. The noun also follows the count: "1 connection", "4 connections".
    EXPECT_EQ(working_detail(opening), "1 connection  \xC2\xB7  RPM pending");
    EXPECT_EQ(working_fraction(opening), 0.0f);
    const WorkingSnapshot later { Phase::Upload, 3, 12, 95.3, 4, 239.6, Confidence::Low, 250.4 };
    EXPECT_EQ(working_phase_line(later), "Responsiveness (upload): capacity in Mbit/s");
    EXPECT_EQ(working_detail(later), "4 connections  \xC2\xB7  240 RPM");
    // Three of twelve intervals done gives 0.25.
    EXPECT_EQ(working_fraction(later), 0.25f);
    // Copies of the same snapshot change one field each: 13 of 12 intervals is held at a full bar,
    // and a limit of zero gives an empty bar rather than a division by zero.
    WorkingSnapshot overrun = later;
    overrun.intervals = 13;
    EXPECT_EQ(working_fraction(overrun), 1.0f);
    WorkingSnapshot no_limit = later;
    no_limit.interval_limit = 0;
    EXPECT_EQ(working_fraction(no_limit), 0.0f);
}

} // namespace
} // namespace brisklane::ui
