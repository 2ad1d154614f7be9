#pragma once

#include "engine/result.hpp"
#include "shell/renderer.hpp"

namespace brisklane::shell {

// Opens the "Brisklane" window with the given renderer, creates the application in it and runs it
// until the user closes the window. Fails, with a description, when the window or the renderer
// cannot be set up or the renderer fails while running; the window is closed by then.
Result<> run_window(RendererKind kind);

} // namespace brisklane::shell
