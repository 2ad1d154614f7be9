/*
 * Delays a key's release until a frame has read its press, using one bit per key and a queue of
 * releases.
 */
#include "shell/key_taps.hpp"

#include <GLFW/glfw3.h>

#include <utility>

namespace brisklane::shell {

bool KeyTaps::admit(int key, int scancode, int action, int mods)
{
    if (key < 0 || key >= key_count) return true;
    const auto index = static_cast<std::size_t>(key);
    if (action == GLFW_PRESS) {
        m_unseen_presses.set(index);
        return true;
    }
    if (action == GLFW_RELEASE && m_unseen_presses.test(index)) {
        // The bit stays set, so a second tap before the frame queues a second release.
        m_held.push_back(Release { key, scancode, mods });
        return false;
    }
    return true;
}

std::vector<KeyTaps::Release> KeyTaps::frame_read()
{
    m_unseen_presses.reset();
    return std::exchange(m_held, {});
}

} // namespace brisklane::shell
