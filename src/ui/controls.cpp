#include "app/meter_app.hpp"
#include "ui/metrics.hpp"
#include "ui/screen_parts.hpp"
#include "ui/widgets.hpp"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace brisklane::ui {

namespace {

struct ButtonLook {
    Rgba fill;
    Rgba hovered;
    Rgba pressed;
    Rgba outline;
    Rgba text;
};

constexpr ButtonLook start_look { Palette::accent_soft, ElementColors::start_hovered_fill,
    ElementColors::start_pressed_fill, Palette::accent, Palette::accent_strong };
constexpr ButtonLook stop_look { Palette::danger_soft, ElementColors::stop_hovered_fill,
    ElementColors::stop_pressed_fill, Palette::danger, Palette::danger_strong };
constexpr ButtonLook disabled_look { Palette::disabled_fill, Palette::disabled_fill, Palette::disabled_fill,
    Palette::card_border, Palette::disabled_text };

constexpr std::uint64_t duration_min = min_duration_secs;
constexpr std::uint64_t duration_max = max_duration_secs;
// The numeric box edits a real number, so that typed text may carry a sign or a fraction.
constexpr double duration_box_min = static_cast<double>(duration_min);
constexpr double duration_box_max = static_cast<double>(duration_max);
// The widest value the numeric box shows, to size it.
constexpr const char* duration_widest_text = "30";
constexpr float duration_drag_speed = 0.1f;
constexpr const char* duration_format = "%.0f";

// Outlines an item that ImGui draws without one in the state at hand.
void outline_last_item(Rgba color, float thickness)
{
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), packed(color),
        ImGui::GetStyle().FrameRounding, 0, thickness);
}

void url_field(const char* id, std::string& url, float width)
{
    const ItemWidth item_width(width);
    ImGui::InputText(id, &url);
    // ImGui does not mark the focused field; the selection stroke does.
    if (ImGui::IsItemActive()) outline_last_item(SchemeColors::selection, pt(Metrics::focus_outline));
}

// Where ImGui 1.86 centres a horizontal slider's handle of width `knob` (SliderBehavior's
// geometry for an integer range), so that the knob can be drawn over it with its fill and outline
// by state.
float knob_center_x(const ImRect& frame, std::uint64_t value, float knob)
{
    constexpr float handle_padding = 2.0f;
    const float handle_room = frame.GetWidth() - 2.0f * handle_padding;
    const auto steps = static_cast<float>(duration_max - duration_min + 1);
    const float handle_width = std::min(std::max(handle_room / steps, knob), handle_room);
    const float travel = handle_room - handle_width;
    const float t = static_cast<float>(std::clamp(value, duration_min, duration_max) - duration_min)
        / static_cast<float>(duration_max - duration_min);
    return frame.Min.x + handle_padding + handle_width / 2.0f + t * travel;
}

void duration_slider(MeterApp& app)
{
    const Rgba rail = ElementColors::duration_rail;
    // ImGui's own handle is as wide as the knob and drawn in the rail's colour, so that only the
    // knob shows; its width sets how far the knob travels.
    const float knob = ImGui::GetFrameHeight();
    const StyleColor colors(
        { { ImGuiCol_FrameBg, rail }, { ImGuiCol_FrameBgHovered, rail }, { ImGuiCol_FrameBgActive, rail },
            { ImGuiCol_SliderGrab, rail }, { ImGuiCol_SliderGrabActive, rail } });
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize, 0.0f }, { ImGuiStyleVar_GrabMinSize, knob } });
    const ItemWidth width(pt(Metrics::duration_slider_width));
    // The value is shown in the numeric box next to the slider, not on the rail, and is typed
    // there: Ctrl+click on the rail would open a second, empty text field.
    ImGui::SliderScalar("##slider", ImGuiDataType_U64, &app.duration_secs, &duration_min, &duration_max, "",
        ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);

    const bool dragged = ImGui::IsItemActive();
    const Rgba fill = dragged    ? Palette::accent_soft
        : ImGui::IsItemHovered() ? ElementColors::duration_handle_hovered
                                 : rail;
    const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const ImVec2 center(knob_center_x(frame, app.duration_secs, knob), frame.GetCenter().y);
    const float radius = knob / 2.0f;
    const float outline = pt(Metrics::duration_outline);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    draw.AddCircleFilled(center, radius, packed(fill));
    // A stroke is centred on its path: half its width inside keeps the knob to the rail's height.
    draw.AddCircle(center, radius - outline / 2.0f, packed(Palette::accent_strong), 0, outline);
}

// ImGui has clamped typed text already, but the cast must never see a value outside the range or
// one that is not a number. Half a second rounds away from zero.
void store_duration(MeterApp& app, double secs)
{
    if (std::isnan(secs)) return;
    app.duration_secs
        = static_cast<std::uint64_t>(std::round(std::clamp(secs, duration_box_min, duration_box_max)));
}

void duration_box(MeterApp& app)
{
    const ImGuiID id = ImGui::GetID("##box");
    const bool typing = ImGui::TempInputIsActive(id);
    const StyleColor colors({ { ImGuiCol_Border, Palette::accent_strong },
        { ImGuiCol_Text, Palette::accent_strong }, { ImGuiCol_TextSelectedBg, Palette::accent } });
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize,
        pt(typing ? Metrics::duration_edit_outline : Metrics::duration_outline) } });
    const ItemWidth width(
        ImGui::CalcTextSize(duration_widest_text).x + 2.0f * ImGui::GetStyle().FramePadding.x);
    double secs = static_cast<double>(app.duration_secs);
    // Typed values are clamped as well as dragged ones, so the stored value never leaves the range.
    if (ImGui::DragScalar("##box", ImGuiDataType_Double, &secs, duration_drag_speed, &duration_box_min,
            &duration_box_max, duration_format, ImGuiSliderFlags_AlwaysClamp))
        store_duration(app, secs);
    if (ImGui::IsItemHovered() && !ImGui::IsItemActive())
        outline_last_item(Palette::accent, pt(Metrics::duration_outline));
}

const char* stop_label(const MeterApp& app)
{
    return app.stop_requested ? "Stopping...###stop" : "Stop###stop";
}

// The size of a run button with its label at the title size.
ImVec2 run_button_size(const char* label_and_id)
{
    const Font font(TextSize::Title);
    const ImVec2 text = ImGui::CalcTextSize(label_and_id, nullptr, true);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    return { std::max(pt(Metrics::button_min_width), text.x + 2.0f * padding.x),
        std::max(pt(Metrics::button_min_height), text.y + 2.0f * padding.y) };
}

// How far the run buttons reach from the card's left edge: the width of the card's widest row
// while no progress is shown.
float run_buttons_width(const MeterApp& app)
{
    return run_button_size("Start###start").x + ImGui::GetStyle().ItemSpacing.x
        + run_button_size(stop_label(app)).x;
}

// One of the two run buttons, in a scope of its own; returns whether it was clicked.
bool run_button(const char* label_and_id, const ButtonLook& enabled_look, bool enabled)
{
    const ButtonLook& look = enabled ? enabled_look : disabled_look;
    const StyleColor colors({ { ImGuiCol_Button, look.fill }, { ImGuiCol_ButtonHovered, look.hovered },
        { ImGuiCol_ButtonActive, look.pressed }, { ImGuiCol_Border, look.outline },
        { ImGuiCol_Text, look.text } });
    // The disabled colours are the whole disabled look; ImGui's extra dimming would wash them out.
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize, pt(Metrics::button_outline) },
        { ImGuiStyleVar_FrameRounding, pt(Metrics::button_rounding) },
        { ImGuiStyleVar_DisabledAlpha, 1.0f } });
    const Font font(TextSize::Title);
    const Disabled disabled(!enabled);
    return ImGui::Button(label_and_id, run_button_size(label_and_id));
}

} // namespace

void draw_endpoints_card(MeterApp& app, float width)
{
    label("Endpoints", card_title);
    vertical_space(Metrics::title_gap);
    label("Download URL", small_muted);
    url_field("##download_url", app.download_url, width);
    vertical_space(Metrics::control_gap);
    label("Upload URL", small_muted);
    url_field("##upload_url", app.upload_url, width);
    vertical_space(Metrics::control_gap);
    wrapped_label("Cloudflare defaults are fine, or swap in your own endpoints.", small_muted, width);
}

void draw_test_card(MeterApp& app, float width)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    label("Test", card_title);
    const ImRect title(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // On the title's line, ending where the run buttons end: every row keeps its place and the
    // card its size, whether the option is there or not.
    responsiveness_checkbox(app, origin.x + run_buttons_width(app), title.GetCenter().y);
    end_row(origin.x, title.Max.y, 0.0f);
    vertical_space(Metrics::title_gap);
    draw_status_line(app, width);
    vertical_space(Metrics::control_gap);
    duration_control(app);
    vertical_space(Metrics::control_gap);
    run_buttons(app);
    vertical_space(Metrics::progress_gap);
    draw_progress(app, width);
}

void duration_control(MeterApp& app)
{
    const Id scope("duration");
    duration_slider(app);
    ImGui::SameLine();
    duration_box(app);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    label("Duration (seconds)", body_text);
}

void responsiveness_checkbox(MeterApp& app, float right, float center_y)
{
    constexpr const char* text = "Measure responsiveness";
    // A box about as tall as the title's text rather than as a text field, so that it sits on the
    // title's line without making it taller.
    const StyleVar padding(
        ImGuiStyleVar_FramePadding, pt(Metrics::checkbox_padding, Metrics::checkbox_padding));
    // The widgets' rounding would make a box this small a circle, which reads as a radio button.
    const StyleVar rounding({ { ImGuiStyleVar_FrameRounding, pt(Metrics::checkbox_rounding) } });
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 label_size = ImGui::CalcTextSize(text);
    const float box = ImGui::GetFrameHeight();
    const ImVec2 size(box + style.ItemInnerSpacing.x + label_size.x, box);
    // Never past `right`, so that the card does not grow by a fraction of a pixel.
    ImGui::SetCursorScreenPos(ImVec2(std::floor(right - size.x), std::round(center_y - size.y / 2.0f)));
    ImGui::Checkbox(text, &app.measure_responsiveness);
}

void run_buttons(MeterApp& app)
{
    // A click acts at once, while the frame is drawn; the labels keep their IDs when they change.
    if (run_button("Start###start", start_look, !app.running)) app.start_run();
    ImGui::SameLine();
    if (run_button(stop_label(app), stop_look, app.running && !app.stop_requested)) app.request_stop();
}

} // namespace brisklane::ui
