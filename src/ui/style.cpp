#include "ui/style.hpp"

#include "ui/fonts.hpp"
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

namespace brisklane::ui {

namespace {

void set_spacing(ImGuiStyle& style)
{
    style.ItemSpacing = ImVec2(12.0f, 10.0f);
    style.FramePadding = ImVec2(14.0f, 8.0f);
    style.WindowPadding = ImVec2(16.0f, 16.0f);
}

void set_shapes(ImGuiStyle& style)
{
    style.FrameRounding = 8.0f;
    style.GrabRounding = 8.0f;
    style.ChildRounding = 8.0f;
    style.PopupRounding = 8.0f;
    style.WindowRounding = 14.0f;
    style.FrameBorderSize = 1.0f;
}

void set_colors(ImGuiStyle& style)
{
    ImGui::StyleColorsLight(&style);
    auto& c = style.Colors;
    c[ImGuiCol_Text] = vec4(SchemeColors::normal_text);
    c[ImGuiCol_FrameBg] = vec4(SchemeColors::widget_fill);
    c[ImGuiCol_FrameBgHovered] = vec4(SchemeColors::widget_hovered_fill);
    c[ImGuiCol_FrameBgActive] = vec4(SchemeColors::widget_active_fill);
    c[ImGuiCol_Button] = vec4(SchemeColors::widget_fill);
    c[ImGuiCol_ButtonHovered] = vec4(SchemeColors::widget_hovered_fill);
    c[ImGuiCol_ButtonActive] = vec4(SchemeColors::widget_active_fill);
    c[ImGuiCol_Border] = vec4(SchemeColors::widget_stroke);
    c[ImGuiCol_TextSelectedBg] = vec4(SchemeColors::selection);
    c[ImGuiCol_PlotHistogram] = vec4(SchemeColors::selection);
    c[ImGuiCol_PlotHistogramHovered] = vec4(SchemeColors::selection);
    c[ImGuiCol_SliderGrab] = vec4(SchemeColors::selection);
    c[ImGuiCol_SliderGrabActive] = vec4(SchemeColors::selection);
    c[ImGuiCol_CheckMark] = vec4(SchemeColors::selection);
    c[ImGuiCol_NavHighlight] = vec4(SchemeColors::selection);
}

} // namespace

void install_style(float content_scale)
{
    ImGuiStyle style = ImGui::GetStyle();
    set_spacing(style);
    set_colors(style);
    set_shapes(style);
    style.ScaleAllSizes(content_scale);
    // ScaleAllSizes leaves border widths alone; outlines are as many points thick as the rest.
    style.FrameBorderSize *= content_scale;
    ImGui::GetStyle() = style;
    install_fonts(content_scale);
}

} // namespace brisklane::ui
