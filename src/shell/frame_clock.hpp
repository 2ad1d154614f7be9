#pragma once

#include <chrono>
#include <optional>

namespace brisklane::shell {

// Decides when the window draws: at once after input or damage (plus a couple of follow-up frames,
// because ImGui settles hover and click state one frame late), when the application asked for a
// frame after a delay, and never otherwise, so that an idle window sleeps in the event wait.
class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    // Frames caused by input are at least this far apart, so a stream of pointer motion cannot turn
    // into a busy loop.
    static constexpr std::chrono::milliseconds min_frame_gap { 10 };
    // Frames drawn after the one that answered an input.
    static constexpr int follow_up_frames = 2;

    // Input arrived or the window needs repainting.
    void mark_input();

    // The instant the next frame is due, or none when nothing asks for one.
    [[nodiscard]] std::optional<Clock::time_point> next_frame() const;

    [[nodiscard]] bool frame_due(Clock::time_point now) const;

    // A frame was drawn at `now`; `request` is the delay after which the application wants the
    // next one even without input.
    void frame_drawn(Clock::time_point now, std::optional<std::chrono::milliseconds> request);

private:
    // The first frame is due at once.
    bool m_dirty = true;
    int m_follow_ups = 0;
    std::optional<Clock::time_point> m_last_frame;
    std::optional<Clock::time_point> m_requested;
};

} // namespace brisklane::shell
