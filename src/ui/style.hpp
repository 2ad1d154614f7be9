#pragma once

namespace brisklane::ui {

// Installs the program's look into the current ImGui context once, when the window is created:
// spacing, padding, margins, the light scheme with its changed colours and corner radii, and the
// font atlas built from the embedded font at every text size the screen uses. `content_scale` is
// the monitor's pixels per logical point.
void install_style(float content_scale);

} // namespace brisklane::ui
