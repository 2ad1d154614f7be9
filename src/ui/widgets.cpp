/*
 * Turns the program's colours and point sizes into ImGui's, and ties ImGui's push and pop calls to
 * C++ scopes. A guard remembers what it pushed, so its destructor takes off exactly that, and
 * guards on the same stack have to end in the reverse order of their creation. The labels and
 * card_frame are built from these guards; the widths they take are already in ImGui units, while
 * vertical_space takes points.
 */
#include "ui/widgets.hpp"

#include "ui/metrics.hpp"

namespace brisklane::ui {

namespace {

constexpr float channel_max = 255.0f;

} // namespace

ImVec4 vec4(Rgba color)
{
    return ImVec4(static_cast<float>(color.r) / channel_max, static_cast<float>(color.g) / channel_max,
        static_cast<float>(color.b) / channel_max, static_cast<float>(color.a) / channel_max);
}

ImU32 packed(Rgba color)
{
    // Each channel is widened to 32 unsigned bits before the shift; as an int, 255 shifted by 24
    // would reach the sign bit. The shift constants follow ImGui's byte order.
    return static_cast<ImU32>(color.r) << IM_COL32_R_SHIFT | static_cast<ImU32>(color.g) << IM_COL32_G_SHIFT
        | static_cast<ImU32>(color.b) << IM_COL32_B_SHIFT | static_cast<ImU32>(color.a) << IM_COL32_A_SHIFT;
}

float pt(float points)
{
    return points * content_scale();
}

ImVec2 pt(float x_points, float y_points)
{
    const float scale = content_scale();
    return ImVec2(x_points * scale, y_points * scale);
}

StyleColor::StyleColor(std::initializer_list<std::pair<ImGuiCol, Rgba>> colors)
{
    for (const auto& [index, color] : colors) {
        ImGui::PushStyleColor(index, vec4(color));
        ++m_count;
    }
}

StyleColor::~StyleColor()
{
    // An empty list leaves the count at 0, and then nothing is popped.
    ImGui::PopStyleColor(m_count);
}

StyleVar::StyleVar(std::initializer_list<std::pair<ImGuiStyleVar, float>> values)
{
    for (const auto& [var, value] : values) {
        ImGui::PushStyleVar(var, value);
        ++m_count;
    }
}

StyleVar::StyleVar(ImGuiStyleVar var, ImVec2 value)
{
    ImGui::PushStyleVar(var, value);
    m_count = 1;
}

StyleVar::~StyleVar()
{
    ImGui::PopStyleVar(m_count);
}

Disabled::Disabled(bool disabled)
    : m_disabled(disabled)
{
    // BeginDisabled(false) is allowed but still costs a stack entry; skip it.
    if (m_disabled) ImGui::BeginDisabled();
}

Disabled::~Disabled()
{
    if (m_disabled) ImGui::EndDisabled();
}

Font::Font(TextSize size, bool strong)
{
    ImFont* font = screen_font(size, strong);
    // Without a font the text keeps the one in use, and m_pushed stays false so that the
    // destructor pops nothing.
    if (font == nullptr) return;
    ImGui::PushFont(font);
    m_pushed = true;
}

Font::~Font()
{
    if (m_pushed) ImGui::PopFont();
}

void label(std::string_view text, const TextLook& look)
{
    const Font font(look.size, look.strong);
    if (look.color == nullptr) {
        // The end is passed because a string_view need not be null-terminated.
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        return;
    }
    const StyleColor color({ { ImGuiCol_Text, *look.color } });
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void wrapped_label(std::string_view text, const TextLook& look, float width)
{
    const TextWrap wrap(width);
    label(text, look);
}

void vertical_space(float points)
{
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pt(points));
}

void end_row(float left, float bottom, float width)
{
    ImGui::SetCursorScreenPos(ImVec2(left, bottom));
    // Moving the cursor alone adds nothing to the group's bounds; the empty item does.
    ImGui::Dummy(ImVec2(width, 0.0f));
}

// A draw list's channels do not nest, so `body` must not open another card in the same window.
ImRect card_frame(float available_width, const std::function<void(float inner_width)>& body)
{
    const float inset = pt(Metrics::card_margin + Metrics::card_outline);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList& draw = *ImGui::GetWindowDrawList();

    // The contents go on the upper channel; the frame, whose size is known only afterwards, goes
    // on the lower one so that it ends up behind them.
    draw.ChannelsSplit(2);
    draw.ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + inset, origin.y + inset));
    {
        const Group content;
        // With an inset of 10, a width of 300 leaves 280 for the contents.
        body(available_width - 2.0f * inset);
    }
    // Has to be read right after the scope above closes: EndGroup makes the whole group the last
    // item, and its lower right corner sets the frame's size.
    const ImVec2 content_max = ImGui::GetItemRectMax();
    const ImRect frame(origin, ImVec2(content_max.x + inset, content_max.y + inset));

    draw.ChannelsSetCurrent(0);
    const float rounding = pt(Metrics::card_rounding);
    draw.AddRectFilled(frame.Min, frame.Max, packed(Palette::card_fill), rounding);
    draw.AddRect(frame.Min, frame.Max, packed(Palette::card_border), rounding, 0, pt(Metrics::card_outline));
    draw.ChannelsMerge();

    // The frame is one item to the layout around it.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(frame.GetSize());
    return frame;
}

} // namespace brisklane::ui
