/*
 * Feeds scripted key events to KeyTaps and checks what each admit returns and what the next
 * frame_read hands back. True means the event goes through at once; false means the release is
 * held until frame_read returns it, once and in arrival order. What decides is whether a
 * frame_read came between a key's press and its release.
 */
#include "shell/key_taps.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <vector>

namespace brisklane::shell {
namespace {

std::vector<int> keys_of(const std::vector<KeyTaps::Release>& releases)
{
    std::vector<int> keys;
    for (const auto& release : releases)
        keys.push_back(release.key);
    return keys;
}

// xdotool's "ctrl+a", or a fast typist during a slow frame: both presses and both releases
// arrive before the frame that should see the shortcut.
TEST(KeyTaps, ReleasesBeforeAFrameWaitForItInTheirOrder)
{
    KeyTaps taps;
    EXPECT_TRUE(taps.admit(GLFW_KEY_LEFT_CONTROL, 37, GLFW_PRESS, GLFW_MOD_CONTROL));
    EXPECT_TRUE(taps.admit(GLFW_KEY_A, 38, GLFW_PRESS, GLFW_MOD_CONTROL));
    EXPECT_FALSE(taps.admit(GLFW_KEY_A, 38, GLFW_RELEASE, GLFW_MOD_CONTROL));
    EXPECT_FALSE(taps.admit(GLFW_KEY_LEFT_CONTROL, 37, GLFW_RELEASE, 0));

    const auto released = taps.frame_read();
    EXPECT_EQ(keys_of(released), (std::vector<int> { GLFW_KEY_A, GLFW_KEY_LEFT_CONTROL }));
    ASSERT_EQ(released.size(), 2U);
    EXPECT_EQ(released[0].scancode, 38);
    EXPECT_EQ(released[0].mods, GLFW_MOD_CONTROL);
    EXPECT_TRUE(taps.frame_read().empty());
}

TEST(KeyTaps, AKeyAFrameHasSeenIsReleasedAtOnce)
{
    KeyTaps taps;
    EXPECT_TRUE(taps.admit(GLFW_KEY_BACKSPACE, 22, GLFW_PRESS, 0));
    // This read marks the press as seen and has nothing to return, so the release below need not
    // wait.
    EXPECT_TRUE(taps.frame_read().empty());
    EXPECT_TRUE(taps.admit(GLFW_KEY_BACKSPACE, 22, GLFW_REPEAT, 0));
    EXPECT_TRUE(taps.admit(GLFW_KEY_BACKSPACE, 22, GLFW_RELEASE, 0));
    EXPECT_TRUE(taps.frame_read().empty());
}

TEST(KeyTaps, OnlyTheUnseenKeyWaits)
{
    KeyTaps taps;
    EXPECT_TRUE(taps.admit(GLFW_KEY_LEFT_SHIFT, 50, GLFW_PRESS, 0));
    (void)taps.frame_read();
    // Tab goes down after the read, so it alone is unseen.
    EXPECT_TRUE(taps.admit(GLFW_KEY_TAB, 23, GLFW_PRESS, GLFW_MOD_SHIFT));
    EXPECT_TRUE(taps.admit(GLFW_KEY_LEFT_SHIFT, 50, GLFW_RELEASE, 0));
    EXPECT_FALSE(taps.admit(GLFW_KEY_TAB, 23, GLFW_RELEASE, 0));
    EXPECT_EQ(keys_of(taps.frame_read()), std::vector<int> { GLFW_KEY_TAB });
}

TEST(KeyTaps, KeysGlfwCannotNameAreNeverHeld)
{
    KeyTaps taps;
    // GLFW gives the same code to every key it cannot name, so a held release could not be matched
    // to its own press.
    EXPECT_TRUE(taps.admit(GLFW_KEY_UNKNOWN, 200, GLFW_PRESS, 0));
    EXPECT_TRUE(taps.admit(GLFW_KEY_UNKNOWN, 200, GLFW_RELEASE, 0));
    EXPECT_TRUE(taps.frame_read().empty());
}

} // namespace
} // namespace brisklane::shell
