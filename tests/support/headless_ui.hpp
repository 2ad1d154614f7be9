#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisklane {
class MeterApp;
}

namespace brisklane::test {

// Drives the screen without a window or renderer: an ImGui context with the program's style and
// fonts, simulated mouse and keyboard input, and what each frame drew, read back from its draw
// lists: every glyph with its place, and from them the texts, spaces included; and every closed
// outline with its width.
class HeadlessUi {
public:
    // A window of `width` x `height` points on a screen of `scale` pixels per point; positions
    // read back and given as input are in pixels.
    explicit HeadlessUi(float width = 750.0f, float height = 500.0f, float scale = 1.0f);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame of `MeterApp::update` with the current input; returns its frame request.
    std::optional<std::chrono::milliseconds> frame(MeterApp& app);

    // Every text of the last frame, one per line, in drawing order.
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] bool shows(std::string_view needle) const
    {
        return m_text.find(needle) != std::string::npos;
    }

    // Where the last frame drew a whole text equal to `needle` (one label, one button's caption),
    // if it did. Spaces are not drawn and are ignored.
    [[nodiscard]] std::optional<ImRect> find_text(std::string_view needle) const;
    [[nodiscard]] ImRect text_rect(std::string_view needle) const;
    // The font that the last frame drew the whole text `needle` with, if it drew it; a text never
    // mixes fonts, as a change of font starts a new one.
    [[nodiscard]] std::optional<const ImFont*> font_of(std::string_view needle) const;

    // A closed stroke (AddRect, AddCircle, a framed widget's border): its colour, its width and
    // the bounds of its outer edge.
    struct Outline {
        ImU32 color;
        float width;
        ImRect bounds;
    };
    [[nodiscard]] const std::vector<Outline>& outlines() const { return m_outlines; }
    // The smallest outline of `color` around `point`, if the last frame drew one.
    [[nodiscard]] std::optional<Outline> outline_around(ImVec2 point, ImU32 color) const;

    // Input, each spread over the frames that ImGui needs to see it.
    void click(MeterApp& app, ImVec2 pos, bool ctrl = false);
    void drag(MeterApp& app, ImVec2 from, ImVec2 to);
    void type(MeterApp& app, std::string_view text);
    void press(MeterApp& app, ImGuiKey key);
    // Mouse wheel or touchpad motion over `pos`, in ImGui's wheel steps (negative: down, right).
    void wheel(MeterApp& app, ImVec2 pos, float vertical, float horizontal = 0.0f);

private:
    struct Glyph {
        const ImFont* font;
        const ImFontGlyph* glyph;
        ImRect rect;
        bool starts_text = true;
    };
    struct GlyphSource {
        const ImFont* font;
        const ImFontGlyph* glyph;
    };
    // The index of the first glyph of the whole text `needle` in the last frame, if it drew it.
    [[nodiscard]] std::optional<std::size_t> find_glyphs(std::string_view needle) const;
    void collect_glyphs();
    void rebuild_text();
    void collect_outlines();

    ImGuiContext* m_context = nullptr;
    std::string m_text;
    std::vector<Glyph> m_glyphs;
    std::vector<Outline> m_outlines;
    std::unordered_map<std::uint64_t, GlyphSource> m_glyph_by_uv;
};

} // namespace brisklane::test
