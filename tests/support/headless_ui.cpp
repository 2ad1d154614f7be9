/*
 * Runs the interface frame by frame in an ImGui context and reads the result back from the draw
 * lists. The constructor prepares a table from texture corner to glyph; each frame then collects
 * glyph quads, joins them into text and collects closed outlines. The lookups search those results
 * until the next frame replaces them. The input helpers set ImGui's input state and run frames the
 * same way, so lookups after a click describe its last frame.
 */
#include "support/headless_ui.hpp"

#include "app/meter_app.hpp"
#include "ui/frame.hpp"
#include "ui/style.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace brisklane::test {

namespace {

// ImGui's clock advances by this fixed step, so its timing does not depend on how fast the tests
// run.
constexpr float frame_seconds = 1.0f / 60.0f;

// Packs the exact bits of both coordinates, u in the high half and v in the low half: (0.5, 0.25)
// gives 0x3F0000003E800000. Matching bits works because glyph coordinates are copied from the
// atlas, not recalculated.
std::uint64_t uv_key(ImVec2 uv)
{
    return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(uv.x)) << 32U)
        | std::bit_cast<std::uint32_t>(uv.y);
}

// Writes one to three bytes, enough for code points up to 0xFFFF. U+00E9 takes the middle branch
// and becomes 0xC3 0xA9.
void append_utf8(std::string& text, unsigned codepoint)
{
    if (codepoint < 0x80) {
        text.push_back(static_cast<char>(codepoint));
    } else if (codepoint < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
        text.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xE0 | (codepoint >> 12)));
        text.push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    }
}

bool same_uv(ImVec2 a, float u, float v)
{
    return a.x == u && a.y == v;
}

ImVec2 minus(ImVec2 a, ImVec2 b)
{
    return ImVec2(a.x - b.x, a.y - b.y);
}

ImVec2 midpoint(ImVec2 a, ImVec2 b)
{
    return ImVec2((a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f);
}

float length(ImVec2 v)
{
    return std::sqrt(v.x * v.x + v.y * v.y);
}

// Stroke corners are computed in floats, so points that should coincide can differ by rounding;
// distances are in pixels.
constexpr float geometry_tolerance = 0.01f;

bool same_point(ImVec2 a, ImVec2 b)
{
    return length(minus(a, b)) < geometry_tolerance;
}

// One segment of a stroke without anti-aliasing: a rectangle from p1 to p2 whose short sides are
// the stroke's width, written as four vertices and two triangles (0 1 2, 0 2 3).
struct StrokeSegment {
    ImU32 color;
    ImVec2 from;
    ImVec2 to;
    float width;
    std::array<ImVec2, 4> corners;
};

// Reads six indices as one segment, or returns nothing if they do not form one. The ends are the
// midpoints of the sides 0-3 and 1-2, and the width is the length of side 0-3. Corners (0,0),
// (10,0), (10,2), (0,2) give a stroke from (0,1) to (10,1) of width 2.
std::optional<StrokeSegment> stroke_segment(const ImDrawList& list, int first_index, ImVec2 white_uv)
{
    const ImVector<ImDrawIdx>& idx = list.IdxBuffer;
    if (first_index + 6 > idx.Size) return std::nullopt;
    const ImDrawIdx base = idx[first_index];
    const std::array<int, 6> pattern { 0, 1, 2, 0, 2, 3 };
    for (std::size_t k = 0; k < pattern.size(); ++k)
        if (idx[first_index + static_cast<int>(k)] != base + pattern[k]) return std::nullopt;
    std::array<ImVec2, 4> corners;
    const ImU32 color = list.VtxBuffer[base].col;
    for (int k = 0; k < 4; ++k) {
        const ImDrawVert& vertex = list.VtxBuffer[base + k];
        // Untextured shapes use the atlas's white pixel at every vertex, which tells them from
        // glyph quads.
        if (vertex.col != color || !same_uv(vertex.uv, white_uv.x, white_uv.y)) return std::nullopt;
        corners[static_cast<std::size_t>(k)] = vertex.pos;
    }
    const ImVec2 along = minus(corners[1], corners[0]);
    const ImVec2 across = minus(corners[3], corners[0]);
    // Equal opposite sides make a parallelogram, and a dot product near zero makes it a rectangle.
    // The second tolerance grows with the sides because the product does. Four coinciding corners
    // pass too, as a segment of length zero.
    const bool rectangle = same_point(along, minus(corners[2], corners[3]))
        && std::fabs(along.x * across.x + along.y * across.y)
            < geometry_tolerance * (1.0f + length(along) * length(across));
    if (!rectangle) return std::nullopt;
    return StrokeSegment { color, midpoint(corners[0], corners[3]), midpoint(corners[1], corners[2]),
        length(across), corners };
}

} // namespace

// Takes points and sets the display in pixels: 750 x 500 at scale 2 becomes 1500 x 1000. The
// methods use ImGui's current context, not m_context, so this context must be the current one
// while they run.
HeadlessUi::HeadlessUi(float width, float height, float scale)
    : m_context(ImGui::CreateContext())
{
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor saves window settings, so no state passes from
    // one run to the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width * scale, height * scale);
    io.DeltaTime = frame_seconds;
    // The identity map lets press() index KeysDown by ImGuiKey directly.
    for (int key = 0; key < ImGuiKey_COUNT; ++key)
        io.KeyMap[key] = key;
    ui::install_style(scale);
    // Without anti-aliasing every stroke is a chain of plain rectangles, from which its width can
    // be read back exactly; nothing else the tests look at depends on it.
    ImGuiStyle& style = ImGui::GetStyle();
    style.AntiAliasedLines = false;
    style.AntiAliasedLinesUseTex = false;
    style.AntiAliasedFill = false;
    unsigned char* pixels = nullptr;
    int atlas_width = 0;
    int atlas_height = 0;
    // Asking for the pixels builds the atlas if needed, which NewFrame requires and which gives
    // glyphs their texture coordinates. The table below keeps pointers into the fonts, so the
    // atlas must not be rebuilt afterwards.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
    for (const ImFont* font : io.Fonts->Fonts)
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Visible != 0) m_glyph_by_uv[uv_key(ImVec2(glyph.U0, glyph.V0))] = { font, &glyph };
}

HeadlessUi::~HeadlessUi()
{
    ImGui::DestroyContext(m_context);
}

// The order matters: Render completes the draw data that the collectors read, and rebuild_text
// works on the glyphs just collected.
std::optional<std::chrono::milliseconds> HeadlessUi::frame(MeterApp& app)
{
    ImGui::NewFrame();
    auto request = ui::update(app);
    ImGui::Render();
    collect_glyphs();
    rebuild_text();
    collect_outlines();
    return request;
}

// Glyph quads are four vertices with the glyph's texture corners in a fixed order; nothing else
// in a draw list carries those coordinates.
void HeadlessUi::collect_glyphs()
{
    m_glyphs.clear();
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImVector<ImDrawVert>& v = data->CmdLists[list]->VtxBuffer;
        // Other shapes may put any number of vertices before a glyph, so the scan moves by one
        // until a quad matches, then skips all four.
        for (int i = 0; i + 3 < v.Size;) {
            const auto found = m_glyph_by_uv.find(uv_key(v[i].uv));
            if (found != m_glyph_by_uv.end()) {
                const ImFontGlyph& g = *found->second.glyph;
                if (same_uv(v[i + 1].uv, g.U1, g.V0) && same_uv(v[i + 2].uv, g.U1, g.V1)
                    && same_uv(v[i + 3].uv, g.U0, g.V1)) {
                    m_glyphs.push_back({ found->second.font, &g, ImRect(v[i].pos, v[i + 2].pos) });
                    i += 4;
                    continue;
                }
            }
            ++i;
        }
    }
}

// Spaces leave no quad, but the pen moves by whole space advances: the gap between two glyphs of
// one line, less the first one's advance, is a count of spaces. Anything else starts a new text.
void HeadlessUi::rebuild_text()
{
    constexpr float tolerance = 0.25f;
    constexpr float most_spaces = 3.0f;
    m_text.clear();
    const Glyph* previous = nullptr;
    for (Glyph& glyph : m_glyphs) {
        // X0 and Y0 are the quad's offset from the pen, so subtracting them recovers the pen
        // position.
        const float pen_x = glyph.rect.Min.x - glyph.glyph->X0;
        const float pen_y = glyph.rect.Min.y - glyph.glyph->Y0;
        if (previous != nullptr) {
            const float previous_x = previous->rect.Min.x - previous->glyph->X0;
            const float previous_y = previous->rect.Min.y - previous->glyph->Y0;
            const float space = glyph.font->FindGlyph(' ')->AdvanceX;
            // If the pen moves from 100 to 115 after a glyph of advance 7, and a space is 4 wide,
            // the result is 2 spaces.
            const float spaces = (pen_x - previous_x - previous->glyph->AdvanceX) / space;
            const float whole = std::round(spaces);
            // The distance from a whole count is turned back into pixels before the comparison, so
            // the tolerance does not depend on the font's space width.
            const bool same_line = previous->font == glyph.font && std::fabs(pen_y - previous_y) < tolerance
                && whole >= 0.0f && whole <= most_spaces && std::fabs(spaces - whole) * space < tolerance;
            glyph.starts_text = !same_line;
            if (same_line)
                m_text.append(static_cast<std::size_t>(whole), ' ');
            else
                m_text.push_back('\n');
        }
        append_utf8(m_text, glyph.glyph->Codepoint);
        previous = &glyph;
    }
}

// A closed stroke is a run of segments, each starting where the one before ended, that comes back
// to its start. A segment of length zero has no direction and so no width; it only continues the
// run.
void HeadlessUi::collect_outlines()
{
    // Only segments with a length set the width and are counted; empty ones just move the end.
    struct Run {
        ImU32 color;
        float width;
        ImVec2 start;
        ImVec2 end;
        ImRect bounds;
        int segments;
    };
    m_outlines.clear();
    const ImVec2 white_uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImDrawList& draw = *data->CmdLists[list];
        std::optional<Run> run;
        // Stores the run only if it is closed and has at least three segments, and forgets it
        // either way. A filled rectangle has the same index pattern as a segment, but alone it is
        // just one and is dropped.
        const auto close_run = [&] {
            if (run && run->segments >= 3 && same_point(run->start, run->end))
                m_outlines.push_back({ run->color, run->width, run->bounds });
            run.reset();
        };
        for (int i = 0; i < draw.IdxBuffer.Size;) {
            const auto segment = stroke_segment(draw, i, white_uv);
            if (!segment) {
                close_run();
                // Indices come in triangles, so an unrecognised shape is skipped one triangle at a
                // time.
                i += 3;
                continue;
            }
            i += 6;
            const bool empty = same_point(segment->from, segment->to);
            // A change of colour, a gap or a new width ends the run, and the same segment then
            // starts the next. Width is not compared until a segment with length has set it.
            if (run
                && (segment->color != run->color || !same_point(segment->from, run->end)
                    || (!empty && run->segments > 0
                        && std::fabs(segment->width - run->width) > geometry_tolerance)))
                close_run();
            if (!run)
                run = Run { segment->color, 0.0f, segment->from, segment->from,
                    ImRect(segment->from, segment->from), 0 };
            run->end = segment->to;
            if (empty) continue;
            run->width = segment->width;
            ++run->segments;
            // Adding the corners rather than the centre line makes the bounds reach the stroke's
            // outer edge.
            for (const ImVec2& corner : segment->corners)
                run->bounds.Add(corner);
        }
        // Runs do not continue across draw lists, so one that reaches the end of its list is
        // finished here.
        close_run();
    }
}

// The test uses the bounding box, so a point in the corner of a circle's box counts as inside. On
// equal areas the first drawn wins.
std::optional<HeadlessUi::Outline> HeadlessUi::outline_around(ImVec2 point, ImU32 color) const
{
    std::optional<Outline> smallest;
    for (const Outline& outline : m_outlines) {
        if (outline.color != color || !outline.bounds.Contains(point)) continue;
        if (!smallest || outline.bounds.GetArea() < smallest->bounds.GetArea()) smallest = outline;
    }
    return smallest;
}

// Compares code points with spaces left out on both sides, and returns the first match that covers
// a whole text. If "Start run" was drawn, "Startrun" finds it but "Start" does not.
std::optional<std::size_t> HeadlessUi::find_glyphs(std::string_view needle) const
{
    std::u32string wanted;
    for (const char* c = needle.data(); c < needle.data() + needle.size();) {
        unsigned int codepoint = 0;
        c += ImTextCharFromUtf8(&codepoint, c, needle.data() + needle.size());
        if (codepoint != ' ') wanted.push_back(codepoint);
    }
    // An empty needle, or one of spaces alone, would otherwise match without comparing any glyph.
    if (wanted.empty()) return std::nullopt;
    for (std::size_t start = 0; start + wanted.size() <= m_glyphs.size(); ++start) {
        const std::size_t end = start + wanted.size();
        if (!m_glyphs[start].starts_text || (end < m_glyphs.size() && !m_glyphs[end].starts_text)) continue;
        bool match = true;
        for (std::size_t k = 0; k < wanted.size() && match; ++k)
            match = m_glyphs[start + k].glyph->Codepoint == wanted[k]
                && (k == 0 || !m_glyphs[start + k].starts_text);
        if (match) return start;
    }
    return std::nullopt;
}

// Joins the quads up to the next text's start, so the result bounds the drawn glyphs, not the line
// height or outer spaces.
std::optional<ImRect> HeadlessUi::find_text(std::string_view needle) const
{
    const auto start = find_glyphs(needle);
    if (!start) return std::nullopt;
    ImRect rect = m_glyphs[*start].rect;
    for (std::size_t k = *start + 1; k < m_glyphs.size() && !m_glyphs[k].starts_text; ++k)
        rect.Add(m_glyphs[k].rect);
    return rect;
}

std::optional<const ImFont*> HeadlessUi::font_of(std::string_view needle) const
{
    const auto start = find_glyphs(needle);
    if (!start) return std::nullopt;
    return m_glyphs[*start].font;
}

// Throws for a missing text, so a test cannot go on with a made-up position.
ImRect HeadlessUi::text_rect(std::string_view needle) const
{
    const auto rect = find_text(needle);
    if (!rect) throw std::runtime_error("text not drawn: " + std::string(needle));
    return *rect;
}

// Hover, press and release each get their own frame. Ctrl is held through the last two and cleared
// without a frame, so ImGui sees it go up in the next one.
void HeadlessUi::click(MeterApp& app, ImVec2 pos, bool ctrl)
{
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    frame(app);
    io.KeyCtrl = ctrl;
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.KeyCtrl = false;
}

// The button is released only after two frames at the target, when the mouse is already at rest
// there.
void HeadlessUi::drag(MeterApp& app, ImVec2 from, ImVec2 to)
{
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = from;
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MousePos = to;
    frame(app);
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
}

// Each byte is queued as one character, so the text should be ASCII. All of it arrives in a single
// frame.
void HeadlessUi::type(MeterApp& app, std::string_view text)
{
    ImGuiIO& io = ImGui::GetIO();
    for (const char c : text)
        io.AddInputCharacter(static_cast<unsigned char>(c));
    frame(app);
}

// The motion lasts one frame, and the last frame runs without any, so the lookups show the screen
// after scrolling.
void HeadlessUi::wheel(MeterApp& app, ImVec2 pos, float vertical, float horizontal)
{
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    frame(app);
    io.MouseWheel = vertical;
    io.MouseWheelH = horizontal;
    frame(app);
    io.MouseWheel = 0.0f;
    io.MouseWheelH = 0.0f;
    frame(app);
}

// One frame down and one up make a single press, too short for key repeat.
void HeadlessUi::press(MeterApp& app, ImGuiKey key)
{
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame(app);
    io.KeysDown[key] = false;
    frame(app);
}

} // namespace brisklane::test
