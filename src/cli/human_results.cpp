#include "cli/human_results.hpp"

#include "engine/rpm/responsiveness_stage.hpp"
#include "ui/format.hpp"
#include "ui/screen_text.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

namespace brisklane::cli {

namespace {

// "41 ms down / 27 ms up", for the phases that finished; a phase without a loaded figure reads "n/a".
std::string loaded_latency_pair(const engine::MeasuredStages& measured)
{
    const auto side = [](const std::optional<double>& latency_ms) {
        return latency_ms ? ui::format_latency(*latency_ms) : std::string("n/a");
    };
    auto pair = side(measured.figures.download_loaded_latency_ms) + " down";
    if (measured.upload) pair += " / " + side(measured.figures.upload_loaded_latency_ms) + " up";
    return pair;
}

// Every value starts in the same column, one past the longest label, whichever lines a run
// prints, so that runs read alike one under the other.
constexpr std::string_view longest_label = "Working latency:";
constexpr int value_column = static_cast<int>(longest_label.size()) + 1;

// One line of the human output.
void print_line(std::string_view label, const std::string& value)
{
    std::printf("%-*s%s\n", value_column, (std::string(label) + ":").c_str(), value.c_str());
}

// A line that goes on with the value above it, in the values' column.
void print_continued(std::string_view text)
{
    std::printf("%-*s%.*s\n", value_column, "", static_cast<int>(text.size()), text.data());
}

std::string working_latency_text(const WorkingSnapshot& side)
{
    return side.working_latency_ms ? ui::format_latency(*side.working_latency_ms) : std::string("n/a");
}

std::string confidence_text(const WorkingSnapshot& side)
{
    return std::string(engine::confidence_name(side.confidence));
}

} // namespace

void print_results(const engine::MeasuredStages& measured, bool loaded_latency)
{
    const TestResults& results = measured.figures;
    if (measured.latency) {
        print_line("Latency", ui::format_latency(results.latency_ms));
        print_line("Jitter", ui::format_jitter(results.jitter_ms) + " ms");
    }
    if (!measured.download) return;
    // Left out when the probes were turned off; shown with "n/a" when a phase was too short for them.
    if (loaded_latency)
        print_line(
            "Loaded latency", loaded_latency_pair(measured) + " " + std::string(ui::one_connection_mark));
    print_line("Download", ui::format_rate(results.download_mbps));
    if (measured.upload) print_line("Upload", ui::format_rate(results.upload_mbps));
    auto moved = ui::format_bytes(results.download_bytes) + " down";
    if (measured.upload) moved += " / " + ui::format_bytes(results.upload_bytes) + " up";
    print_line("Data moved", moved);
}

void print_full_load_hint()
{
    print_line("Under full load", std::string(full_load_hint));
}

void print_responsiveness(const WorkingResults& working, std::optional<double> idle_latency_ms)
{
    if (!working.download) return;
    const auto& down = *working.download;
    const auto* up = working.upload ? &*working.upload : nullptr;
    auto capacity = capacity_text(down) + " down (" + std::to_string(down.connections) + " connection"
        + (down.connections == 1 ? ")" : "s)");
    if (up) capacity += " / " + capacity_text(*up) + " up (" + std::to_string(up->connections) + ")";
    print_line("Capacity", capacity);

    // The verdict leads, from the less responsive direction, as in the window; the word in
    // brackets is only how far each figure can be trusted.
    const auto verdict = ui::working_verdict(working);
    auto rpm = (verdict ? std::string(*verdict) + ": " : std::string()) + rpm_text(down) + " down";
    if (up) rpm += " / " + rpm_text(*up) + " up";
    rpm += " (confidence: " + confidence_text(down) + (up ? " / " + confidence_text(*up) : "") + ")";
    print_line("Responsiveness", rpm);
    if (verdict) print_continued(ui::verdict_sentence(*verdict));
    print_continued(rpm_explanation);

    auto latency = working_latency_text(down) + " down";
    if (up) latency += " / " + working_latency_text(*up) + " up";
    if (idle_latency_ms) latency += " (idle: " + ui::format_latency(*idle_latency_ms) + ")";
    print_line("Working latency", latency);
}

std::string capacity_text(const WorkingSnapshot& figures)
{
    std::array<char, 64> text {};
    std::snprintf(text.data(), text.size(), "%.1f Mbps", figures.capacity_mbps);
    return text.data();
}

std::string rpm_text(const WorkingSnapshot& figures)
{
    if (!figures.rpm) return "n/a";
    std::array<char, 64> text {};
    std::snprintf(text.data(), text.size(), "%.0f RPM", *figures.rpm);
    return text.data();
}

} // namespace brisklane::cli
