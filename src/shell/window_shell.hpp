#pragma once

#include "base/result.hpp"
#include "shell/renderer.hpp"

namespace brisklane::shell {

// What a window the user closed leaves behind.
struct WindowClosed {
    // A run was going at the close. It has been stopped, and waited for a short while, but its
    // worker thread may still be on its way out (or stuck) inside libcurl or OpenSSL, whose
    // exit-time clean-up must then not run beside it.
    bool run_was_going = false;
};

// Opens the "Brisklane" window with the given renderer, creates the application in it and runs it
// until the user closes the window; a run still going is stopped, with a short wait for its
// worker. Fails, with a description, when the window or the renderer cannot be set up or the
// renderer fails while running; the window is closed by then.
Result<WindowClosed> run_window(RendererKind kind);

} // namespace brisklane::shell
