#pragma once

#include "engine/result.hpp"

struct ImDrawData;

namespace brisklane::shell {

enum class RendererKind {
    Vulkan,
    OpenGl,
};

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
