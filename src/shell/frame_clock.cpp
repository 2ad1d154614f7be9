#include "shell/frame_clock.hpp"

#include <algorithm>

namespace brisklane::shell {

void FrameClock::mark_input()
{
    m_dirty = true;
    m_follow_ups = follow_up_frames;
}

std::optional<FrameClock::Clock::time_point> FrameClock::next_frame() const
{
    std::optional<Clock::time_point> due;
    if (m_dirty || m_follow_ups > 0)
        // Before the first frame the clock's epoch stands for "now": far enough in the past, and
        // unlike time_point::min() safe to subtract from.
        due = m_last_frame ? *m_last_frame + min_frame_gap : Clock::time_point {};
    if (m_requested) due = due ? std::min(*due, *m_requested) : *m_requested;
    return due;
}

bool FrameClock::frame_due(Clock::time_point now) const
{
    const auto due = next_frame();
    return due && *due <= now;
}

void FrameClock::frame_drawn(Clock::time_point now, std::optional<std::chrono::milliseconds> request)
{
    if (m_dirty)
        m_dirty = false;
    else if (m_follow_ups > 0)
        --m_follow_ups;
    m_last_frame = now;
    m_requested.reset();
    if (request) m_requested = now + *request;
}

} // namespace brisklane::shell
