#include "ui/fonts.hpp"

#include "ui/embedded_fonts.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <array>
#include <cstddef>
#include <span>

namespace brisklane::ui {

namespace {

struct FontSlot {
    TextSize size;
    bool strong;
};

// The order in which the fonts are added, which is their index in the atlas. Body comes first so
// that it is the default font.
constexpr std::array<FontSlot, 8> font_slots { {
    { TextSize::Body, false },
    { TextSize::Small, false },
    { TextSize::Title, false },
    { TextSize::Value, false },
    { TextSize::Rate, false },
    { TextSize::Heading, false },
    { TextSize::Title, true },
    { TextSize::Heading, true },
} };

// Latin-1 covers every fixed text of the screen (the summary line's middle dot among them);
// general punctuation covers dashes and quotes that may come in failure texts.
constexpr std::array<ImWchar, 5> glyph_ranges { 0x0020, 0x00FF, 0x2010, 0x2027, 0 };

ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> file, float pixels)
{
    ImFontConfig config;
    // The data lives in the program image; the atlas must not free it.
    config.FontDataOwnedByAtlas = false;
    config.PixelSnapH = true;
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data()), static_cast<int>(file.size()),
        pixels, &config, glyph_ranges.data());
}

bool atlas_holds_screen_fonts()
{
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas->Fonts.Size == static_cast<int>(font_slots.size());
}

} // namespace

float text_points(TextSize size)
{
    switch (size) {
    case TextSize::Small:
        return 12.0f;
    case TextSize::Body:
        return 15.0f;
    case TextSize::Title:
        return 18.0f;
    case TextSize::Value:
        return 20.0f;
    case TextSize::Rate:
        return 24.0f;
    case TextSize::Heading:
        return 28.0f;
    }
    return 15.0f;
}

void install_fonts(float content_scale)
{
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    atlas.Clear();
    // Light hinting snaps outlines to the pixel grid vertically only: crisp at 12 points without
    // distorting the spacing between letters.
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    for (const FontSlot& slot : font_slots) {
        const auto file = slot.strong ? strong_font_file() : regular_font_file();
        add_font(atlas, file, text_points(slot.size) * content_scale);
    }
    io.FontDefault = atlas.Fonts[0];
}

ImFont* screen_font(TextSize size, bool strong)
{
    if (!atlas_holds_screen_fonts()) return nullptr;
    ImFont* regular = nullptr;
    for (std::size_t i = 0; i < font_slots.size(); ++i) {
        if (font_slots[i].size != size) continue;
        ImFont* font = ImGui::GetIO().Fonts->Fonts[static_cast<int>(i)];
        if (font_slots[i].strong == strong) return font;
        regular = font;
    }
    return regular;
}

float content_scale()
{
    const ImFont* body = screen_font(TextSize::Body, false);
    if (body == nullptr) return 1.0f;
    return body->FontSize / text_points(TextSize::Body);
}

} // namespace brisklane::ui
