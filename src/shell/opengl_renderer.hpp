#pragma once

#include "base/result.hpp"
#include "shell/renderer.hpp"

#include <memory>

struct GLFWwindow;

namespace brisklane::shell {

// Draws through OpenGL 3 with ImGui's OpenGL 3 backend. Needs a window created with an OpenGL 3
// context and a current ImGui context.
Result<std::unique_ptr<Renderer>> create_opengl_renderer(GLFWwindow& window);

} // namespace brisklane::shell
