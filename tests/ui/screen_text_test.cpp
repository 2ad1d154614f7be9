#include "ui/screen_text.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(summary_line(results), "Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up");
    const TestResults zeros {};
    EXPECT_EQ(summary_line(zeros), "Jitter: 0.0 ms  \xC2\xB7  Data moved: 0.0 MB down / 0.0 MB up");
}

TEST(ResultsDisplay, LoadedLatencyNoteUsesTheLatencyFormat)
{
    EXPECT_EQ(loaded_latency_note(std::nullopt), std::nullopt);
    EXPECT_EQ(loaded_latency_note(41.4), "Loaded latency 41 ms");
    EXPECT_EQ(loaded_latency_note(12.5), "Loaded latency 12 ms");
    EXPECT_EQ(loaded_latency_note(0.0), "Loaded latency 0 ms");
}

} // namespace
} // namespace brisklane::ui
