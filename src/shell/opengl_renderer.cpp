#include "shell/opengl_renderer.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

namespace brisklane::shell {

namespace {

// The few GL calls the shell makes itself, looked up through GLFW like the backend's own, so that
// the program does not link libGL and still starts on a machine without it.
struct GlFunctions {
    using Viewport = void (*)(GLint, GLint, GLsizei, GLsizei);
    using ClearColor = void (*)(GLfloat, GLfloat, GLfloat, GLfloat);
    using Clear = void (*)(GLbitfield);

    Viewport viewport = nullptr;
    ClearColor clear_color = nullptr;
    Clear clear = nullptr;
};

template<class Function>
bool look_up(Function& function, const char* name)
{
    // GLFW hands out untyped entry points; each one has the type its GL name promises.
    function = reinterpret_cast<Function>(glfwGetProcAddress(name));
    return function != nullptr;
}

class OpenGlRenderer final : public Renderer {
public:
    static Result<std::unique_ptr<OpenGlRenderer>> create(GLFWwindow& window)
    {
        glfwMakeContextCurrent(&window);
        // Frames are paced by the window loop; a swap must never sit waiting for a vertical blank.
        glfwSwapInterval(0);
        std::unique_ptr<OpenGlRenderer> renderer { new OpenGlRenderer(window) };
        if (!look_up(renderer->m_gl.viewport, "glViewport")
            || !look_up(renderer->m_gl.clear_color, "glClearColor")
            || !look_up(renderer->m_gl.clear, "glClear"))
            return fail("the OpenGL context lacks basic functions");
        // GLSL 1.30 is what every OpenGL 3.0 context understands.
        if (!ImGui_ImplOpenGL3_Init("#version 130")) return fail("could not load the OpenGL 3 functions");
        renderer->m_backend_active = true;
        return renderer;
    }

    OpenGlRenderer(const OpenGlRenderer&) = delete;
    OpenGlRenderer& operator=(const OpenGlRenderer&) = delete;
    ~OpenGlRenderer() override
    {
        if (m_backend_active) ImGui_ImplOpenGL3_Shutdown();
    }

    Result<> upload_fonts() override
    {
        // Builds the shaders and the font texture now rather than in the first frame, so that a
        // failure is reported before the window is shown.
        if (!ImGui_ImplOpenGL3_CreateDeviceObjects())
            return fail("could not create the OpenGL shaders and font texture");
        return {};
    }

    void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

    Result<> render(ImDrawData& draw_data) override
    {
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(m_window, &width, &height);
        m_gl.viewport(0, 0, width, height);
        constexpr ClearColour colour = window_clear_colour();
        m_gl.clear_color(colour.r, colour.g, colour.b, colour.a);
        m_gl.clear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(&draw_data);
        glfwSwapBuffers(m_window);
        return {};
    }

private:
    explicit OpenGlRenderer(GLFWwindow& window)
        : m_window(&window)
    {
    }

    GLFWwindow* m_window;
    GlFunctions m_gl;
    bool m_backend_active = false;
};

} // namespace

Result<std::unique_ptr<Renderer>> create_opengl_renderer(GLFWwindow& window)
{
    auto renderer = OpenGlRenderer::create(window);
    if (!renderer) return fail(std::move(renderer).error());
    return std::unique_ptr<Renderer> { std::move(renderer).value() };
}

} // namespace brisklane::shell
