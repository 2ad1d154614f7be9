#pragma once

namespace brisklane::ui {

// Sizes of the screen in logical points; the drawing code multiplies them by the content scale.
struct Metrics {
    // The style every widget starts from.
    static constexpr float item_spacing_x = 12.0f;
    static constexpr float item_spacing_y = 10.0f;
    static constexpr float button_padding_x = 14.0f;
    static constexpr float button_padding_y = 8.0f;
    static constexpr float widget_rounding = 8.0f;
    static constexpr float widget_outline = 1.0f;
    static constexpr float window_rounding = 14.0f;

    // Extra vertical space, on top of the item spacing.
    static constexpr float section_gap = 12.0f;
    static constexpr float title_gap = 6.0f;
    static constexpr float control_gap = 6.0f;
    static constexpr float progress_gap = 8.0f;
    static constexpr float tip_gap = 8.0f;

    static constexpr float panel_margin = 16.0f;

    static constexpr float card_rounding = 12.0f;
    static constexpr float card_margin = 14.0f;
    static constexpr float card_outline = 1.0f;

    static constexpr float badge_margin = 6.0f;
    static constexpr float badge_rounding = 255.0f;
    static constexpr float badge_outline = 1.0f;

    static constexpr float button_min_width = 140.0f;
    static constexpr float button_min_height = 46.0f;
    static constexpr float button_outline = widget_outline;
    static constexpr float button_rounding = widget_rounding;

    static constexpr float progress_bar_height = 12.0f;

    static constexpr float focus_outline = widget_outline;

    // ImGui's default slider length is a share of the window; a fixed length reads better in a
    // card and matches the usual length of a slider in other toolkits.
    static constexpr float duration_slider_width = 100.0f;
    static constexpr float duration_outline = 2.0f;
    static constexpr float duration_edit_outline = 1.5f;

    // The inset of the responsiveness checkbox's mark, which also sets the box's size around the
    // text's height.
    static constexpr float checkbox_padding = 2.0f;
    static constexpr float checkbox_rounding = 4.0f;
};

} // namespace brisklane::ui
