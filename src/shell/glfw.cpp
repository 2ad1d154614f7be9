#include "shell/glfw.hpp"

#include <GLFW/glfw3.h>

namespace brisklane::shell {

Result<GlfwLibrary> GlfwLibrary::init()
{
    // GLFW prints nothing unless an error callback is installed; none is, and failures are read back
    // with glfwGetError where they matter.
    if (glfwInit() != GLFW_TRUE) return fail(glfw_failure("could not initialise GLFW"));
    return GlfwLibrary {};
}

GlfwLibrary::GlfwLibrary(GlfwLibrary&& other) noexcept
{
    other.m_owned = false;
}

GlfwLibrary::~GlfwLibrary()
{
    if (m_owned) glfwTerminate();
}

void GlfwWindowDeleter::operator()(GLFWwindow* window) const noexcept
{
    glfwDestroyWindow(window);
}

std::string glfw_failure(std::string_view what)
{
    const char* description = nullptr;
    std::string text { what };
    if (glfwGetError(&description) != GLFW_NO_ERROR && description != nullptr) {
        text += ": ";
        text += description;
    }
    return text;
}

} // namespace brisklane::shell
