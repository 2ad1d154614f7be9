#pragma once

#include <cstdint>

namespace brisklane::ui {

// An opaque-by-default 8-bit RGBA colour.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
};

// The screen's fixed colours; the same in every frame and every run state, whatever the
// system's light or dark preference.
struct Palette {
    static constexpr Rgba muted_text { 96, 106, 116 };
    static constexpr Rgba accent_strong { 28, 98, 130 };
    static constexpr Rgba accent { 36, 123, 160 };
    static constexpr Rgba accent_soft { 224, 241, 247 };
    static constexpr Rgba card_border { 220, 228, 235 };
    static constexpr Rgba card_fill { 255, 255, 255 };
    static constexpr Rgba disabled_fill { 236, 239, 242 };
    static constexpr Rgba disabled_text { 132, 140, 148 };
    static constexpr Rgba danger_soft { 252, 232, 226 };
    static constexpr Rgba danger_strong { 168, 70, 50 };
    static constexpr Rgba danger { 196, 83, 60 };
};

// Colours of the light scheme as the program installs it.
struct SchemeColors {
    static constexpr Rgba normal_text { 80, 80, 80 };
    static constexpr Rgba strong_text { 0, 0, 0 };
    static constexpr Rgba widget_fill { 255, 255, 255 };
    static constexpr Rgba widget_stroke { 220, 228, 235 };
    static constexpr Rgba widget_hovered_fill { 248, 250, 252 };
    static constexpr Rgba widget_active_fill { 236, 242, 246 };
    static constexpr Rgba selection { 36, 123, 160 };
};

// Colours that belong to one element of the screen only.
struct ElementColors {
    static constexpr Rgba panel_fill { 245, 247, 250 };
    static constexpr Rgba idle_badge_fill { 236, 239, 242 };
    static constexpr Rgba idle_badge_text { 88, 96, 104 };
    static constexpr Rgba start_hovered_fill { 210, 234, 243 };
    static constexpr Rgba start_pressed_fill { 196, 226, 238 };
    static constexpr Rgba stop_hovered_fill { 248, 216, 208 };
    static constexpr Rgba stop_pressed_fill { 240, 205, 196 };
    static constexpr Rgba duration_rail { 220, 234, 244 };
    static constexpr Rgba duration_handle_hovered { 210, 228, 240 };
};

} // namespace brisklane::ui
