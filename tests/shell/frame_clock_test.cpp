#include "shell/frame_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace brisklane::shell {
namespace {

using namespace std::chrono_literals;
using TimePoint = FrameClock::Clock::time_point;

const TimePoint start = TimePoint {} + 1h;

// Draws frames for as long as the clock wants them without new input, up to `limit`, and returns
// how many it drew; each one is drawn the moment it is due.
int drain(FrameClock& clock, TimePoint& now, std::optional<std::chrono::milliseconds> request, int limit)
{
    int frames = 0;
    while (frames < limit) {
        const auto due = clock.next_frame();
        if (!due) break;
        if (*due > now) now = *due;
        clock.frame_drawn(now, request);
        ++frames;
    }
    return frames;
}

TEST(FrameClock, FirstFrameIsDueAtOnce)
{
    const FrameClock clock;
    EXPECT_TRUE(clock.frame_due(start));
}

TEST(FrameClock, IdleWindowWantsNoFrameUntilInput)
{
    FrameClock clock;
    auto now = start;
    // The first frame and its settling frames, then nothing.
    EXPECT_LE(drain(clock, now, std::nullopt, 100), 1 + FrameClock::follow_up_frames);
    EXPECT_EQ(clock.next_frame(), std::nullopt);
    EXPECT_FALSE(clock.frame_due(now + 1h));
}

TEST(FrameClock, InputGetsOneFrameAndTheFollowUps)
{
    FrameClock clock;
    auto now = start;
    drain(clock, now, std::nullopt, 100);
    now += 1s;
    clock.mark_input();
    EXPECT_TRUE(clock.frame_due(now)) << "a frame answers input at once after a quiet spell";
    EXPECT_EQ(drain(clock, now, std::nullopt, 100), 1 + FrameClock::follow_up_frames);
    EXPECT_EQ(clock.next_frame(), std::nullopt);
}

TEST(FrameClock, InputRightAfterAFrameWaitsForTheMinimumGap)
{
    FrameClock clock;
    auto now = start;
    clock.frame_drawn(now, std::nullopt);
    clock.mark_input();
    EXPECT_FALSE(clock.frame_due(now + FrameClock::min_frame_gap - 1ms));
    EXPECT_TRUE(clock.frame_due(now + FrameClock::min_frame_gap));
}

TEST(FrameClock, RequestedDelayPacesFramesWithoutInput)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds request;
    };
    const Case cases[] = {
        { "run interval", 50ms },
        { "shorter than the input gap", 1ms },
        { "long", 2s },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        auto now = start;
        drain(clock, now, std::nullopt, 100);
        clock.frame_drawn(now, c.request);
        for (int frame = 0; frame < 5; ++frame) {
            ASSERT_EQ(clock.next_frame(), now + c.request);
            EXPECT_FALSE(clock.frame_due(now + c.request - 1ns));
            now += c.request;
            clock.frame_drawn(now, c.request);
        }
        // When the application stops asking, the window goes idle.
        now += c.request;
        clock.frame_drawn(now, std::nullopt);
        EXPECT_EQ(clock.next_frame(), std::nullopt);
    }
}

TEST(FrameClock, InputDuringARunDoesNotDelayTheRequestedFrame)
{
    FrameClock clock;
    auto now = start;
    drain(clock, now, std::nullopt, 100);
    clock.frame_drawn(now, 50ms);
    clock.mark_input();
    // Input wants a frame after the minimum gap, sooner than the request.
    EXPECT_EQ(clock.next_frame(), now + FrameClock::min_frame_gap);
    const int frames = drain(clock, now, 50ms, 3);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(clock.next_frame(), now + 50ms);
}

} // namespace
} // namespace brisklane::shell
