#pragma once

struct GLFWwindow;

namespace brisklane::shell {

// Gives the window the program's icon where the platform takes one from the program (X11); a task
// bar shows a blank square for a window without one. Wayland takes the icon from the desktop
// entry instead. An icon that cannot be set is no failure of the window.
void set_window_icon(GLFWwindow& window);

} // namespace brisklane::shell
