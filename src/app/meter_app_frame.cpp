#include "app/meter_app.hpp"
#include "ui/screen.hpp"

namespace brisklane {

// The one place where the controller hands a frame to the screen. It is built into the ui library,
// so that the rest of the controller, and every program without a window, links no toolkit.
std::optional<std::chrono::milliseconds> MeterApp::update()
{
    // A scroll the last frame asked for is shown by this one.
    m_scroll_moved = false;
    apply_pending_events();
    ui::draw_screen(*this);
    return frame_request();
}

} // namespace brisklane
