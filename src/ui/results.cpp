#include "app/meter_app.hpp"
#include "ui/format.hpp"
#include "ui/metrics.hpp"
#include "ui/screen_parts.hpp"
#include "ui/screen_text.hpp"
#include "ui/widgets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace brisklane::ui {

namespace {

constexpr TextLook value_look { TextSize::Value, &Palette::accent_strong };
// A verdict that warns: the screen's one warning colour, that of Stop.
constexpr TextLook warning_value_look { TextSize::Value, &Palette::danger_strong };
constexpr float tile_count = 3.0f;

void metric_tile(const char* caption, const char* value, float width, const TextLook& look)
{
    const Group tile;
    wrapped_label(caption, small_muted, width);
    wrapped_label(value, look, width);
}

struct Tile {
    std::string caption;
    std::string value;
    std::optional<std::string> note; // a muted line under the value
    const TextLook* look = &value_look;
};

// One row of three tiles in the card's three columns.
void draw_tile_row(const std::array<Tile, 3>& tiles, float width)
{
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float column = (width - (tile_count - 1.0f) * gap) / tile_count;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    float bottom = origin.y;
    float left = origin.x;
    for (const auto& [caption, value, note, look] : tiles) {
        ImGui::SetCursorScreenPos(ImVec2(left, origin.y));
        {
            const Group column_items;
            metric_tile(caption.c_str(), value.c_str(), column, *look);
            if (note) wrapped_label(*note, small_muted, column);
        }
        bottom = std::max(bottom, ImGui::GetItemRectMax().y);
        left += column + gap;
    }
    // The tile columns take the whole width, so the card spans it.
    end_row(origin.x, bottom, width);
}

void draw_metric_tiles(const TestResults& results, float width)
{
    draw_tile_row({ {
                      { "Latency", format_latency(results.latency_ms), std::nullopt },
                      { "Download", format_rate(results.download_mbps),
                          loaded_latency_note(results.download_loaded_latency_ms) },
                      { "Upload", format_rate(results.upload_mbps),
                          loaded_latency_note(results.upload_loaded_latency_ms) },
                  } },
        width);
}

// Under the run's own figures, in the same columns: the responsiveness word under the latency,
// and each capacity over several connections under the one-connection rate of its direction.
void draw_working_row(const WorkingResults& working, std::optional<double> idle_latency_ms, float width)
{
    const WorkingRow row = working_row(working, idle_latency_ms);
    const auto tile = [](const WorkingTile& t) { return Tile { t.caption, t.value, t.note }; };
    Tile verdict = tile(row.responsiveness);
    if (verdict.value == "Poor") verdict.look = &warning_value_look;
    draw_tile_row({ { verdict, tile(row.download), tile(row.upload) } }, width);
    vertical_space(Metrics::control_gap);
    wrapped_label(row.summary, small_muted, width);
    if (!row.verdict.empty()) {
        // A sentence of its own here, where the command line continues its verdict line.
        std::string sentence = row.verdict + ".";
        if (sentence[0] >= 'a' && sentence[0] <= 'z')
            sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
        wrapped_label(sentence, small_muted, width);
    }
}

} // namespace

void draw_results_card(const MeterApp& app, float width)
{
    label("Results", card_title);
    vertical_space(Metrics::title_gap);
    if (!app.results) {
        label("No results yet. Run a test to see metrics.", small_muted);
        return;
    }
    draw_metric_tiles(*app.results, width);
    vertical_space(Metrics::control_gap);
    label(summary_line(*app.results), small_muted);
    if (!app.working.download && !app.working.upload) return;
    vertical_space(Metrics::section_gap);
    draw_working_row(app.working, app.results->latency_ms, width);
}

void metric_tile(const char* caption, const char* value, float width)
{
    metric_tile(caption, value, width, value_look);
}

} // namespace brisklane::ui
