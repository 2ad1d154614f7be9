#include "shell/window_shell.hpp"

#include "app/meter_app.hpp"
#include "shell/close_run.hpp"
#include "shell/frame_clock.hpp"
#include "shell/glfw.hpp"
#include "shell/key_taps.hpp"
#include "shell/opengl_renderer.hpp"
#include "shell/vulkan_renderer.hpp"
#include "shell/window_icon.hpp"
#include "ui/frame.hpp"
#include "ui/style.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include <chrono>
#include <memory>

// The window and the screen are written against Dear ImGui 1.86, the version Debian 12 ships; its
// API changes from release to release (key input, the backends' set-up), so another version is
// refused here rather than failing in odd places.
static_assert(
    IMGUI_VERSION_NUM == 18600, "Brisklane is written against Dear ImGui 1.86 (IMGUI_VERSION_NUM 18600)");

namespace brisklane::shell {

namespace {

constexpr int window_width_points = 750;
constexpr int window_height_points = 500;

// The ImGui context of one window.
class ImGuiContextScope {
public:
    ImGuiContextScope()
        : m_context(ImGui::CreateContext())
    {
        // Nothing is stored between runs.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().LogFilename = nullptr;
    }
    ImGuiContextScope(const ImGuiContextScope&) = delete;
    ImGuiContextScope& operator=(const ImGuiContextScope&) = delete;
    ~ImGuiContextScope() { ImGui::DestroyContext(m_context); }

private:
    ImGuiContext* m_context;
};

// ImGui's GLFW backend for one window. It chains to the callbacks already installed, so the frame
// clock's input callbacks must be set before this is created.
class ImGuiGlfwScope {
public:
    ImGuiGlfwScope() = default;
    ImGuiGlfwScope(const ImGuiGlfwScope&) = delete;
    ImGuiGlfwScope& operator=(const ImGuiGlfwScope&) = delete;
    ~ImGuiGlfwScope()
    {
        if (m_active) ImGui_ImplGlfw_Shutdown();
    }

    Result<> init(GLFWwindow& window, RendererKind kind)
    {
        const bool started = kind == RendererKind::Vulkan ? ImGui_ImplGlfw_InitForVulkan(&window, true)
                                                          : ImGui_ImplGlfw_InitForOpenGL(&window, true);
        if (!started) return fail("ImGui's GLFW backend did not start");
        m_active = true;
        return {};
    }

private:
    bool m_active = false;
};

// What the window's callbacks keep between frames.
struct WindowInput {
    FrameClock clock;
    KeyTaps keys;
};

WindowInput& input_of(GLFWwindow* window)
{
    return *static_cast<WindowInput*>(glfwGetWindowUserPointer(window));
}

FrameClock& clock_of(GLFWwindow* window)
{
    return input_of(window).clock;
}

// Every kind of input or damage wakes the window for a frame; what the input means is ImGui's
// business.
void install_input_callbacks(GLFWwindow& window, WindowInput& input)
{
    glfwSetWindowUserPointer(&window, &input);
    glfwSetWindowRefreshCallback(&window, [](GLFWwindow* w) { clock_of(w).mark_input(); });
    glfwSetFramebufferSizeCallback(&window, [](GLFWwindow* w, int, int) { clock_of(w).mark_input(); });
    glfwSetWindowFocusCallback(&window, [](GLFWwindow* w, int) { clock_of(w).mark_input(); });
    glfwSetCursorEnterCallback(&window, [](GLFWwindow* w, int) { clock_of(w).mark_input(); });
    glfwSetCursorPosCallback(&window, [](GLFWwindow* w, double, double) { clock_of(w).mark_input(); });
    glfwSetMouseButtonCallback(&window, [](GLFWwindow* w, int, int, int) { clock_of(w).mark_input(); });
    glfwSetScrollCallback(&window, [](GLFWwindow* w, double, double) { clock_of(w).mark_input(); });
    glfwSetKeyCallback(&window, [](GLFWwindow* w, int, int, int, int) { clock_of(w).mark_input(); });
    glfwSetCharCallback(&window, [](GLFWwindow* w, unsigned int) { clock_of(w).mark_input(); });
}

// Put in front of ImGui's own key callback once its backend is set up; the backend still chains to
// the frame clock's.
void hold_quick_key_taps(GLFWwindow& window)
{
    glfwSetKeyCallback(&window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        if (input_of(w).keys.admit(key, scancode, action, mods)) {
            ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
        } else {
            clock_of(w).mark_input();
        }
    });
}

// After a frame has read the keys, the releases held back for it reach ImGui, and their input asks
// for the frame that sees them.
void release_held_keys(GLFWwindow& window, KeyTaps& keys)
{
    for (const auto& release : keys.frame_read()) {
        ImGui_ImplGlfw_KeyCallback(&window, release.key, release.scancode, GLFW_RELEASE, release.mods);
    }
}

Result<GlfwWindow> create_window(RendererKind kind)
{
    glfwDefaultWindowHints();
    // Shown once the renderer works, so that a failed Vulkan attempt never flashes a window.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // The size is in logical points; GLFW scales it by the monitor's content scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    if (kind == RendererKind::Vulkan) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    } else {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    }
    GlfwWindow window { glfwCreateWindow(
        window_width_points, window_height_points, "Brisklane", nullptr, nullptr) };
    if (!window) {
        return fail(glfw_failure(kind == RendererKind::Vulkan ? "could not create the window"
                                                              : "could not create a window with OpenGL 3"));
    }
    return window;
}

Result<std::unique_ptr<Renderer>> create_renderer(RendererKind kind, GLFWwindow& window)
{
    return kind == RendererKind::Vulkan ? create_vulkan_renderer(window) : create_opengl_renderer(window);
}

// Waits for input, or for the next frame the clock wants; an idle window sleeps here.
void wait_for_frame(const FrameClock& clock)
{
    const auto due = clock.next_frame();
    if (!due) {
        glfwWaitEvents();
        return;
    }
    const auto left = *due - FrameClock::Clock::now();
    if (left <= FrameClock::Clock::duration::zero()) {
        glfwPollEvents();
        return;
    }
    glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
}

Result<> run_frames(GLFWwindow& window, Renderer& renderer, MeterApp& app, WindowInput& input)
{
    FrameClock& clock = input.clock;
    while (glfwWindowShouldClose(&window) != GLFW_TRUE) {
        wait_for_frame(clock);
        if (glfwWindowShouldClose(&window) == GLFW_TRUE) break;
        const auto now = FrameClock::Clock::now();
        // Woken by something that asks for no frame, or before the frame is due.
        if (!clock.frame_due(now)) continue;

        renderer.new_frame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const auto request = ui::update(app);
        ImGui::Render();
        ImDrawData* draw_data = ImGui::GetDrawData();
        if (draw_data == nullptr) return fail("ImGui produced no frame");
        if (auto drawn = renderer.render(*draw_data); !drawn) return drawn;
        clock.frame_drawn(now, request);
        release_held_keys(window, input.keys);
    }
    return {};
}

} // namespace

Result<WindowClosed> run_window(RendererKind kind)
{
    // Declared before the window: the window's callbacks point at it.
    WindowInput input;
    auto glfw = GlfwLibrary::init();
    if (!glfw) return fail(std::move(glfw).error());
    auto window = create_window(kind);
    if (!window) return fail(std::move(window).error());
    GLFWwindow& handle = **window;
    set_window_icon(handle);
    install_input_callbacks(handle, input);

    const ImGuiContextScope context;
    auto renderer = create_renderer(kind, handle);
    if (!renderer) return fail(std::move(renderer).error());
    ImGuiGlfwScope platform;
    if (auto started = platform.init(handle, kind); !started) return fail(std::move(started).error());
    hold_quick_key_taps(handle);

    float scale_x = 1.0F;
    float scale_y = 1.0F;
    glfwGetWindowContentScale(&handle, &scale_x, &scale_y);
    ui::install_style(scale_x);
    // The style may rebuild the font atlas, so the fonts go to the GPU only now.
    if (auto uploaded = (*renderer)->upload_fonts(); !uploaded) return fail(std::move(uploaded).error());
    MeterApp app;

    glfwShowWindow(&handle);
    auto ran = run_frames(handle, **renderer, app, input);
    // The window goes at once; the wait for the run's worker happens out of sight.
    glfwHideWindow(&handle);
    const bool run_was_going = app.events.has_value();
    // Ended in time or not, the worker's thread may outlive the window by a little; the caller
    // treats both alike.
    (void)stop_run_for_close(app, close_wait_limit);
    if (!ran) return fail(std::move(ran).error());
    return WindowClosed { run_was_going };
}

} // namespace brisklane::shell
