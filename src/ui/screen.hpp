#pragma once

namespace brisklane {
class MeterApp;
}

namespace brisklane::ui {

// Draws one frame of the whole screen from the run state; writes back only what the user edits
// or clicks. Needs a current ImGui context inside NewFrame/Render.
void draw_screen(MeterApp& app);

} // namespace brisklane::ui
