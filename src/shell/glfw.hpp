#pragma once

#include "base/result.hpp"

#include <memory>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace brisklane::shell {

// GLFW between glfwInit and glfwTerminate; one per attempt to run the window.
class GlfwLibrary {
public:
    static Result<GlfwLibrary> init();

    GlfwLibrary(GlfwLibrary&& other) noexcept;
    GlfwLibrary& operator=(GlfwLibrary&&) = delete;
    GlfwLibrary(const GlfwLibrary&) = delete;
    GlfwLibrary& operator=(const GlfwLibrary&) = delete;
    ~GlfwLibrary();

private:
    GlfwLibrary() = default;

    bool m_owned = true;
};

struct GlfwWindowDeleter {
    void operator()(GLFWwindow* window) const noexcept;
};
using GlfwWindow = std::unique_ptr<GLFWwindow, GlfwWindowDeleter>;

// "what: GLFW's description of its last error", or just `what` when GLFW reported nothing.
[[nodiscard]] std::string glfw_failure(std::string_view what);

} // namespace brisklane::shell
