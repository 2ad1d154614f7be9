#include "ui/screen.hpp"

#include "app/meter_app.hpp"
#include "ui/metrics.hpp"
#include "ui/screen_parts.hpp"
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>

namespace brisklane::ui {

namespace {

constexpr TextLook heading_look { TextSize::Heading, &SchemeColors::strong_text, true };
constexpr TextLook subtitle_look { TextSize::Body, &Palette::muted_text };
constexpr TextLook idle_badge_look { TextSize::Small, &ElementColors::idle_badge_text };
constexpr TextLook running_badge_look { TextSize::Small, &Palette::accent_strong };

// The window-filling panel everything is drawn on. When the screen is taller than the window
// (a finished run at the initial size), the wheel or a touchpad scrolls it up and down; no scroll
// bar is drawn, and while everything fits there is nothing to scroll.
class Panel {
public:
    Panel()
        : m_colors({ { ImGuiCol_WindowBg, ElementColors::panel_fill } })
        , m_vars({ { ImGuiStyleVar_WindowRounding, 0.0f }, { ImGuiStyleVar_WindowBorderSize, 0.0f } })
        , m_padding(ImGuiStyleVar_WindowPadding, pt(Metrics::panel_margin, Metrics::panel_margin))
    {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        // Only vertical scrolling: a sideways swipe on a narrow window would shift the screen out
        // of its margin with nothing to show that it moved.
        ImGui::SetNextWindowScroll(ImVec2(0.0f, -1.0f));
        constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
            | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus
            | ImGuiWindowFlags_NoNavFocus;
        // Begin's result only says whether the window is visible; End is due either way.
        ImGui::Begin("##brisklane", nullptr, flags);
    }
    ~Panel() { ImGui::End(); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

private:
    StyleColor m_colors;
    StyleVar m_vars;
    StyleVar m_padding;
};

struct BadgeLook {
    const char* text;
    Rgba fill;
    Rgba outline;
    const TextLook* text_look;
};

constexpr BadgeLook idle_badge { "Idle", ElementColors::idle_badge_fill, Palette::card_border,
    &idle_badge_look };
constexpr BadgeLook running_badge { "Running", Palette::accent_soft, Palette::accent, &running_badge_look };

// Called after the last item of the screen: scrolls the panel so that `card` is whole in the
// window, as far as the screen's own end (the tip line under the card, and the panel's margin)
// when that leaves the card's top in view, and otherwise with the card's top at the top. A card
// already in view, and so every card on a screen that fits, leaves the scroll where it is.
void bring_into_view(MeterApp& app, const ImRect& card)
{
    const float top = ImGui::GetWindowPos().y;
    const float bottom = top + ImGui::GetWindowHeight();
    if (card.Min.y >= top && card.Max.y <= bottom) return;
    const float margin = pt(Metrics::panel_margin);
    const float scroll = ImGui::GetScrollY();
    const float to_end = scroll + ImGui::GetItemRectMax().y + margin - bottom;
    const float to_card_top = scroll + card.Min.y - margin - top;
    // ImGui applies the new scroll, within the screen's own length, when the next frame begins.
    ImGui::SetScrollY(std::max(std::min(to_end, to_card_top), 0.0f));
    app.scroll_moved();
}

} // namespace

void draw_screen(MeterApp& app)
{
    const Panel panel;
    draw_header(app);
    vertical_space(Metrics::section_gap);
    draw_upper_row(app);
    vertical_space(Metrics::section_gap);
    const ImRect results = draw_results_row(app);
    vertical_space(Metrics::tip_gap);
    draw_tip_line();
    // Once, when a run has just ended with "Done": its results card is new, and on a small
    // window it would start below the bottom edge, leaving the progress figure to pass for the
    // result. The wheel moves the screen as usual afterwards.
    if (app.take_results_reveal()) bring_into_view(app, results);
}

void draw_header(const MeterApp& app)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float right = origin.x + ImGui::GetContentRegionAvail().x;
    {
        const Group titles;
        label("Brisklane", heading_look);
        label("Local throughput check over HTTP", subtitle_look);
    }
    const ImRect titles(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    draw_status_badge(app, right, titles.GetCenter().y);
    // The badge is centred on the titles and never taller than them.
    end_row(origin.x, titles.Max.y, 0.0f);
}

// A pill against `right`, centred on `center_y`; it shows whether a run is going, and a stop
// request does not change it.
void draw_status_badge(const MeterApp& app, float right, float center_y)
{
    const BadgeLook& look = app.running ? running_badge : idle_badge;
    const Font font(look.text_look->size);
    const float inset = pt(Metrics::badge_margin + Metrics::badge_outline);
    const ImVec2 text = ImGui::CalcTextSize(look.text);
    const ImVec2 size(text.x + 2.0f * inset, text.y + 2.0f * inset);
    const ImVec2 min(right - size.x, std::round(center_y - size.y / 2.0f));
    const ImVec2 max(right, min.y + size.y);

    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // ImGui limits the corner radius to half the height, which gives the round ends.
    const float rounding = pt(Metrics::badge_rounding);
    draw.AddRectFilled(min, max, packed(look.fill), rounding);
    draw.AddRect(min, max, packed(look.outline), rounding, 0, pt(Metrics::badge_outline));
    ImGui::SetCursorScreenPos(ImVec2(min.x + inset, min.y + inset));
    label(look.text, *look.text_look);
}

void draw_upper_row(MeterApp& app)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float column = std::floor((ImGui::GetContentRegionAvail().x - gap) / 2.0f);
    const ImRect left = card_frame(column, [&app](float width) { draw_endpoints_card(app, width); });
    ImGui::SetCursorScreenPos(ImVec2(origin.x + column + gap, origin.y));
    const ImRect right = card_frame(column, [&app](float width) { draw_test_card(app, width); });
    end_row(origin.x, std::max(left.Max.y, right.Max.y), 0.0f);
}

ImRect draw_results_row(const MeterApp& app)
{
    return card_frame(
        ImGui::GetContentRegionAvail().x, [&app](float width) { draw_results_card(app, width); });
}

void draw_tip_line()
{
    label("Tip: Use endpoints that support large downloads and POST uploads.", small_muted);
}

} // namespace brisklane::ui
