#pragma once

struct ImFont;

namespace brisklane::ui {

// The text sizes of the screen, in points.
enum class TextSize {
    Small, // 12: captions, hints, the badge, the tip line
    Body, // 15: default text, text fields, the status line
    Title, // 18: card titles and button labels
    Value, // 20: result values
    Rate, // 24: the live rate
    Heading, // 28: the program's title
};

[[nodiscard]] float text_points(TextSize size);

// Adds one font per text size and weight to the current context's atlas, rasterised at
// points × content_scale pixels so that no text is scaled as a bitmap. The Body font becomes the
// default. The atlas is built later, by the renderer or by GetTexData*.
void install_fonts(float content_scale);

// The font for a size and weight, or null when the atlas does not hold the screen's fonts (a
// context set up without install_fonts), in which case the current font stays in use.
[[nodiscard]] ImFont* screen_font(TextSize size, bool strong);

// Pixels per logical point, as chosen by install_fonts (1 without it). The atlas is the one place
// that records it, so the drawing code reads it from there instead of keeping its own copy.
[[nodiscard]] float content_scale();

} // namespace brisklane::ui
