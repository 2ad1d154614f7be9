/*
 * Checks what a MeterApp holds before a run, how its two flags give the run state, and how
 * trim_white_space cuts text at both ends. No run is started: the flags are set by hand, so no
 * worker is involved.
 */
#include "app/meter_app.hpp"

#include <gtest/gtest.h>

namespace brisklane {
namespace {

TEST(MeterApp, StartsIdleWithTheDefaults)
{
    const MeterApp app;
    EXPECT_EQ(app.run_state(), RunState::Idle);
    EXPECT_EQ(app.status, "Ready");
    EXPECT_FALSE(app.results.has_value());
    EXPECT_FALSE(app.progress.has_value());
    EXPECT_FALSE(app.events.has_value());
    EXPECT_FALSE(app.cancel.has_value());
    EXPECT_FALSE(app.running);
    EXPECT_FALSE(app.stop_requested);
    EXPECT_EQ(app.duration_secs, 10u);
    EXPECT_FALSE(app.measure_responsiveness);
    EXPECT_FALSE(app.working_progress.has_value());
    EXPECT_EQ(app.download_url, "https://speed.cloudflare.com/__down");
    EXPECT_EQ(app.upload_url, "https://speed.cloudflare.com/__up");
    // An idle app asks for no further frame.
    EXPECT_FALSE(app.frame_request().has_value());
}

TEST(MeterApp, RunStateFollowsTheTwoFlags)
{
    MeterApp app;
    app.running = true;
    EXPECT_EQ(app.run_state(), RunState::Running);
    // `running` stays true while a stop is pending, so the stop flag has to win over it.
    app.stop_requested = true;
    EXPECT_EQ(app.run_state(), RunState::Stopping);
}

TEST(TrimWhiteSpace, RemovesEveryUnicodeWhiteSpaceAtBothEnds)
{
    struct Case {
        const char* input;
        const char* trimmed;
    };
    // A hex escape takes in every hex digit that follows it, so the character after one must not
    // be 0-9 or a-f unless the literal is split there.
    const Case cases[] = {
        { "", "" }, { "   ", "" }, { " \t\r\n\v\f", "" }, { "  http://a/b  ", "http://a/b" },
        { "\xC2\xA0http://a\xE2\x80\x83", "http://a" }, // no-break space, em space
        { "\xE3\x80\x80x\xE2\x80\xA8", "x" }, // ideographic space, line separator
        { "a b", "a b" }, { "\xE2\x80\x8Bx", "\xE2\x80\x8Bx" }, // zero-width space is not White_Space
        { "\xC2x ", "\xC2x" }, // a broken sequence is kept as it is
        { "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0" }, // overlong spaces are not spaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_white_space(c.input), c.trimmed);
    }
}

} // namespace
} // namespace brisklane
