#pragma once

#include <bitset>
#include <vector>

namespace brisklane::shell {

// ImGui reads a key's state once per frame, so a key pressed and released between two frames (a
// quick tap while a frame takes long on a busy machine) would never be seen: no Ctrl+A, a lost
// Backspace. A release therefore waits until a frame has seen the press; the mouse buttons have
// the same guard in ImGui's own GLFW backend.
class KeyTaps {
public:
    struct Release {
        int key = 0;
        int scancode = 0;
        int mods = 0;
    };

    // Whether a key event goes to ImGui now; false for a release whose press no frame has seen
    // yet, which `frame_read` hands back after the next frame.
    [[nodiscard]] bool admit(int key, int scancode, int action, int mods);

    // A frame has read the keys' state: every press so far is seen, and the releases held back are
    // due now, in the order they came.
    [[nodiscard]] std::vector<Release> frame_read();

private:
    // GLFW's key codes run up to GLFW_KEY_LAST (348); GLFW_KEY_UNKNOWN (-1) is never held.
    static constexpr int key_count = 512;

    std::bitset<key_count> m_unseen_presses;
    std::vector<Release> m_held;
};

} // namespace brisklane::shell
