/*
 * Runs one frame, asking for the next after drawing may change app state.
 */
#include "ui/frame.hpp"

#include "ui/screen.hpp"

namespace brisklane::ui {

std::optional<std::chrono::milliseconds> update(MeterApp& app)
{
    app.begin_frame();
    draw_screen(app);
    return app.frame_request();
}

} // namespace brisklane::ui
