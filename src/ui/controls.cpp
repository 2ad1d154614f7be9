#include "app/meter_app.hpp"
#include "ui/metrics.hpp"
#include "ui/screen_parts.hpp"
#include "ui/widgets.hpp"

#include <imgui_stdlib.h>

#include <algorithm>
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
// The widest value the numeric box shows, to size it.
constexpr const char* duration_widest_text = "30";
constexpr float duration_drag_speed = 0.1f;
constexpr const char* duration_format = "%llu";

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
    if (ImGui::IsItemActive()) outline_last_item(SchemeColors::selection, Metrics::focus_outline);
}

// Where ImGui 1.86 puts a horizontal slider's handle (SliderBehavior's geometry for an integer
// range), so that the handle can be drawn over with its fill and outline by state.
ImRect slider_handle(const ImRect& frame, std::uint64_t value)
{
    constexpr float handle_padding = 2.0f;
    const float handle_room = frame.GetWidth() - 2.0f * handle_padding;
    const auto steps = static_cast<float>(duration_max - duration_min + 1);
    const float handle_width
        = std::min(std::max(handle_room / steps, ImGui::GetStyle().GrabMinSize), handle_room);
    const float travel = handle_room - handle_width;
    const float t = static_cast<float>(std::clamp(value, duration_min, duration_max) - duration_min)
        / static_cast<float>(duration_max - duration_min);
    const float center = frame.Min.x + handle_padding + handle_width / 2.0f + t * travel;
    return ImRect(center - handle_width / 2.0f, frame.Min.y + handle_padding, center + handle_width / 2.0f,
        frame.Max.y - handle_padding);
}

void duration_slider(MeterApp& app)
{
    const Rgba rail = ElementColors::duration_rail;
    const StyleColor colors(
        { { ImGuiCol_FrameBg, rail }, { ImGuiCol_FrameBgHovered, rail }, { ImGuiCol_FrameBgActive, rail },
            { ImGuiCol_SliderGrab, rail }, { ImGuiCol_SliderGrabActive, Palette::accent_soft } });
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize, 0.0f },
        { ImGuiStyleVar_GrabMinSize, pt(Metrics::duration_handle_width) } });
    const ItemWidth width(pt(Metrics::duration_slider_width));
    // The value is shown in the numeric box next to the slider, not on the rail.
    ImGui::SliderScalar("##slider", ImGuiDataType_U64, &app.duration_secs, &duration_min, &duration_max, "",
        ImGuiSliderFlags_AlwaysClamp);

    const bool dragged = ImGui::IsItemActive();
    const Rgba fill = dragged    ? Palette::accent_soft
        : ImGui::IsItemHovered() ? ElementColors::duration_handle_hovered
                                 : rail;
    const ImRect handle
        = slider_handle(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), app.duration_secs);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    const float rounding = ImGui::GetStyle().GrabRounding;
    draw.AddRectFilled(handle.Min, handle.Max, packed(fill), rounding);
    draw.AddRect(
        handle.Min, handle.Max, packed(Palette::accent_strong), rounding, 0, Metrics::duration_outline);
}

void duration_box(MeterApp& app)
{
    const ImGuiID id = ImGui::GetID("##box");
    const bool typing = ImGui::TempInputIsActive(id);
    const StyleColor colors({ { ImGuiCol_Border, Palette::accent_strong },
        { ImGuiCol_Text, Palette::accent_strong }, { ImGuiCol_TextSelectedBg, Palette::accent } });
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize,
        typing ? Metrics::duration_edit_outline : Metrics::duration_outline } });
    const ItemWidth width(
        ImGui::CalcTextSize(duration_widest_text).x + 2.0f * ImGui::GetStyle().FramePadding.x);
    // Typed values are clamped as well as dragged ones, so the stored value never leaves the range.
    ImGui::DragScalar("##box", ImGuiDataType_U64, &app.duration_secs, duration_drag_speed, &duration_min,
        &duration_max, duration_format, ImGuiSliderFlags_AlwaysClamp);
    if (ImGui::IsItemHovered() && !ImGui::IsItemActive())
        outline_last_item(Palette::accent, Metrics::duration_outline);
}

// One of the two run buttons, in a scope of its own; returns whether it was clicked.
bool run_button(const char* label_and_id, const ButtonLook& enabled_look, bool enabled)
{
    const ButtonLook& look = enabled ? enabled_look : disabled_look;
    const StyleColor colors({ { ImGuiCol_Button, look.fill }, { ImGuiCol_ButtonHovered, look.hovered },
        { ImGuiCol_ButtonActive, look.pressed }, { ImGuiCol_Border, look.outline },
        { ImGuiCol_Text, look.text } });
    // The disabled colours are the whole disabled look; ImGui's extra dimming would wash them out.
    const StyleVar vars({ { ImGuiStyleVar_FrameBorderSize, Metrics::button_outline },
        { ImGuiStyleVar_FrameRounding, pt(Metrics::button_rounding) },
        { ImGuiStyleVar_DisabledAlpha, 1.0f } });
    const Font font(TextSize::Title);
    const Disabled disabled(!enabled);
    const ImVec2 text = ImGui::CalcTextSize(label_and_id, nullptr, true);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 size(std::max(pt(Metrics::button_min_width), text.x + 2.0f * padding.x),
        std::max(pt(Metrics::button_min_height), text.y + 2.0f * padding.y));
    return ImGui::Button(label_and_id, size);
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
    label("Test", card_title);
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

void run_buttons(MeterApp& app)
{
    // A click acts at once, while the frame is drawn; the labels keep their IDs when they change.
    if (run_button("Start###start", start_look, !app.running)) app.start_run();
    ImGui::SameLine();
    const char* stop_label = app.stop_requested ? "Stopping...###stop" : "Stop###stop";
    if (run_button(stop_label, stop_look, app.running && !app.stop_requested)) app.request_stop();
}

} // namespace brisklane::ui
