#pragma once

#include "base/result.hpp"
#include "shell/renderer.hpp"

#include <memory>

struct GLFWwindow;

namespace brisklane::shell {

// Draws through Vulkan: instance, window surface, a device that can present to it, a swapchain and
// ImGui's Vulkan backend. Fails when any of them cannot be had. Needs a window created without a
// client API and a current ImGui context.
Result<std::unique_ptr<Renderer>> create_vulkan_renderer(GLFWwindow& window);

} // namespace brisklane::shell
