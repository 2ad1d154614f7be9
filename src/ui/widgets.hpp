#pragma once

#include "ui/fonts.hpp"
#include "ui/palette.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

// Small building blocks of the screen: scope guards for ImGui's push/pop pairs, colour
// conversion, labels with a size and a colour, vertical space and the card frame.
namespace brisklane::ui {

[[nodiscard]] ImVec4 vec4(Rgba color);
[[nodiscard]] ImU32 packed(Rgba color);

// Logical points to ImGui units at the installed content scale.
[[nodiscard]] float pt(float points);
[[nodiscard]] ImVec2 pt(float x_points, float y_points);

// Each guard pushes in its constructor and pops what it pushed in its destructor.
class StyleColor {
public:
    StyleColor(std::initializer_list<std::pair<ImGuiCol, Rgba>> colors);
    ~StyleColor();
    StyleColor(const StyleColor&) = delete;
    StyleColor& operator=(const StyleColor&) = delete;

private:
    int m_count = 0;
};

class StyleVar {
public:
    StyleVar(std::initializer_list<std::pair<ImGuiStyleVar, float>> values);
    StyleVar(ImGuiStyleVar var, ImVec2 value);
    ~StyleVar();
    StyleVar(const StyleVar&) = delete;
    StyleVar& operator=(const StyleVar&) = delete;

private:
    int m_count = 0;
};

class Disabled {
public:
    explicit Disabled(bool disabled);
    ~Disabled();
    Disabled(const Disabled&) = delete;
    Disabled& operator=(const Disabled&) = delete;

private:
    bool m_disabled;
};

class Font {
public:
    Font(TextSize size, bool strong = false);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

private:
    bool m_pushed = false;
};

class Id {
public:
    explicit Id(const char* id) { ImGui::PushID(id); }
    ~Id() { ImGui::PopID(); }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
};

class Group {
public:
    Group() { ImGui::BeginGroup(); }
    ~Group() { ImGui::EndGroup(); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
};

class ItemWidth {
public:
    explicit ItemWidth(float width) { ImGui::PushItemWidth(width); }
    ~ItemWidth() { ImGui::PopItemWidth(); }
    ItemWidth(const ItemWidth&) = delete;
    ItemWidth& operator=(const ItemWidth&) = delete;
};

// Wraps text at `width` from the current cursor position.
class TextWrap {
public:
    explicit TextWrap(float width) { ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width); }
    ~TextWrap() { ImGui::PopTextWrapPos(); }
    TextWrap(const TextWrap&) = delete;
    TextWrap& operator=(const TextWrap&) = delete;
};

// How a label looks: its size, its colour (none: the scheme's text colour) and whether it is
// emphasised (heavier face and the strong text colour).
struct TextLook {
    TextSize size = TextSize::Body;
    const Rgba* color = nullptr;
    bool strong = false;
};

inline constexpr TextLook body_text {};
inline constexpr TextLook small_muted { TextSize::Small, &Palette::muted_text };
inline constexpr TextLook card_title { TextSize::Title, &SchemeColors::strong_text, true };

void label(std::string_view text, const TextLook& look);
// A label wrapped to `width`.
void wrapped_label(std::string_view text, const TextLook& look, float width);

// Extra vertical space on top of the item spacing.
void vertical_space(float points);

// Ends a row of items placed side by side by hand: the cursor goes under the lowest of them, and
// the row counts as `width` wide for the group around it.
void end_row(float left, float bottom, float width);

// Draws `body` inside the card frame at the cursor. `body` gets the widest inner width it may use
// and lays out its contents; the frame then fits them. Returns the frame's outer rectangle.
ImRect card_frame(float available_width, const std::function<void(float inner_width)>& body);

} // namespace brisklane::ui
