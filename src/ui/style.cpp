/*
 * Sets the look of the current ImGui context in one pass, from the constants in Metrics and
 * SchemeColors. Three helpers fill a copy of the style with unscaled values; install_style then
 * scales that copy, stores it and installs the fonts for the same scale. Sizes have to be set
 * before the scaling, and no helper may multiply by the scale itself.
 */
#include "ui/style.hpp"

#include "ui/fonts.hpp"
#include "ui/metrics.hpp"
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

namespace brisklane::ui {

namespace {

void set_spacing(ImGuiStyle& style)
{
    style.ItemSpacing = ImVec2(Metrics::item_spacing_x, Metrics::item_spacing_y);
    style.FramePadding = ImVec2(Metrics::button_padding_x, Metrics::button_padding_y);
    style.WindowPadding = ImVec2(Metrics::panel_margin, Metrics::panel_margin);
}

void set_shapes(ImGuiStyle& style)
{
    style.FrameRounding = Metrics::widget_rounding;
    style.GrabRounding = Metrics::widget_rounding;
    style.ChildRounding = Metrics::widget_rounding;
    style.PopupRounding = Metrics::widget_rounding;
    style.WindowRounding = Metrics::window_rounding;
    style.FrameBorderSize = Metrics::widget_outline;
}

void set_colors(ImGuiStyle& style)
{
    // Rewrites the whole colour table, so it has to run before the assignments below; after them
    // it would undo each one.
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
    // ImGui paints its progress bars with the histogram colour.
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
    // Rounds scaled sizes down to whole pixels: 5 at a scale of 1.5 becomes 7. Sizes that no
    // helper sets are scaled from their current value, so a second call would scale those twice.
    style.ScaleAllSizes(content_scale);
    // ScaleAllSizes leaves border widths alone; outlines are as many points thick as the rest.
    style.FrameBorderSize *= content_scale;
    ImGui::GetStyle() = style;
    install_fonts(content_scale);
}

} // namespace brisklane::ui
