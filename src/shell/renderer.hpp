#pragma once

#include "base/result.hpp"
#include "ui/palette.hpp"

struct ImDrawData;

namespace brisklane::shell {

enum class RendererKind {
    Vulkan,
    OpenGl,
};

// What a renderer clears the window to before ImGui draws: the panel's own fill, so that a frame
// that is late to cover the whole window shows no other colour at its edges.
struct ClearColour {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
};

constexpr ClearColour window_clear_colour()
{
    constexpr ui::Rgba fill = ui::ElementColors::panel_fill;
    constexpr float full = 255.0F;
    return { fill.r / full, fill.g / full, fill.b / full, fill.a / full };
}

// What the window loop needs from a graphics API. A renderer is created for one window after the
// ImGui context and owns ImGui's renderer backend for that API.
class Renderer {
public:
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    virtual ~Renderer() = default;

    // Uploads ImGui's font atlas; called once, after the style has built the atlas.
    virtual Result<> upload_fonts() = 0;

    virtual void new_frame() = 0;

    // Draws one finished ImGui frame into the window and presents it.
    virtual Result<> render(ImDrawData& draw_data) = 0;
};

} // namespace brisklane::shell
