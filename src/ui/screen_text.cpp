/*
 * Turns run snapshots and results into the strings, fractions and verdicts that the cards draw,
 * without drawing or keeping state. Rates, latencies and sizes go through format.hpp, while RPM
 * figures are formatted here. Figures that are absent arrive as empty optionals and leave as
 * "n/a", "RPM pending" or no text. working_row joins the parts, building its tiles, summary and
 * sentence around one verdict for both directions.
 */
#include "ui/screen_text.hpp"

#include "engine/rpm/responsiveness_stage.hpp"
#include "ui/format.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace brisklane::ui {

float span_seconds_f32(Span span)
{
    // The cast truncates, so 3.2 s gives 3 whole seconds and 200,000,000 left over. The division
    // below holds only while that remainder counts nanoseconds.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = span - whole;
    constexpr float nanos_per_second = 1'000'000'000.0f;
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / nanos_per_second;
}

float progress_fraction(const ProgressSnapshot& snapshot)
{
    const float budget = span_seconds_f32(snapshot.duration);
    // With a zero budget and nothing elapsed the division would give NaN, which clamp passes
    // through.
    if (budget == 0.0f) return 0.0f;
    const float spent = span_seconds_f32(snapshot.elapsed);
    return std::clamp(spent / budget, 0.0f, 1.0f);
}

std::string phase_line(const ProgressSnapshot& snapshot)
{
    return std::string(phase_name(snapshot.phase)) + " phase";
}

std::string progress_detail(const ProgressSnapshot& snapshot)
{
    return format_bytes(snapshot.bytes) + " in " + format_seconds(span_seconds_f32(snapshot.elapsed)) + "s";
}

std::optional<std::string> loaded_latency_note(std::optional<double> loaded_latency_ms)
{
    if (!loaded_latency_ms) return std::nullopt;
    return "Loaded latency " + format_latency(*loaded_latency_ms) + " " + std::string(one_connection_mark);
}

std::string summary_line(const TestResults& results)
{
    // U+00B7 MIDDLE DOT between two double spaces.
    return "Jitter: " + format_jitter(results.jitter_ms) + " ms  \u00B7  Data moved: "
        + format_bytes(results.download_bytes) + " down / " + format_bytes(results.upload_bytes) + " up";
}

namespace {

// U+00B7 MIDDLE DOT between two double spaces, as in the summary line.
constexpr std::string_view separator = "  \u00B7  ";

std::string direction_name(Phase phase)
{
    return phase == Phase::Download ? "download" : "upload";
}

std::string format_rpm(double rpm)
{
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%.0f RPM", rpm);
    return text.data();
}

std::string connections_text(int connections)
{
    return std::to_string(connections) + (connections == 1 ? " connection" : " connections");
}

WorkingTile capacity_tile(const char* caption, const std::optional<WorkingSnapshot>& side)
{
    // Only a missing side counts as not measured; a side without an RPM figure still shows its
    // capacity.
    if (!side) return { caption, "n/a", "not measured" };
    return { caption, format_rate(side->capacity_mbps), "over " + connections_text(side->connections) };
}

// "612 RPM down", "n/a down".
std::string rpm_side(const std::optional<WorkingSnapshot>& side, const char* direction)
{
    // The side is tested before its figure is read, so either one being empty gives "n/a".
    return (side && side->rpm ? format_rpm(*side->rpm) : std::string("n/a")) + " " + direction;
}

std::string latency_side(const std::optional<WorkingSnapshot>& side, const char* direction)
{
    return (side && side->working_latency_ms ? format_latency(*side->working_latency_ms) : std::string("n/a"))
        + " " + direction;
}

std::string confidence_side(const std::optional<WorkingSnapshot>& side)
{
    return side ? std::string(engine::confidence_name(side->confidence)) : std::string("n/a");
}

} // namespace

std::string working_phase_line(const WorkingSnapshot& snapshot)
{
    return "Responsiveness (" + direction_name(snapshot.phase) + "): capacity in Mbit/s";
}

float working_fraction(const WorkingSnapshot& snapshot)
{
    // Avoids dividing by zero; otherwise 5 of 20 intervals gives 0.25.
    if (snapshot.interval_limit == 0) return 0.0f;
    return std::clamp(
        static_cast<float>(snapshot.intervals) / static_cast<float>(snapshot.interval_limit), 0.0f, 1.0f);
}

std::string working_detail(const WorkingSnapshot& snapshot)
{
    return connections_text(snapshot.connections) + std::string(separator)
        + (snapshot.rpm ? format_rpm(*snapshot.rpm) : std::string("RPM pending"));
}

std::string_view rpm_word(double rpm)
{
    // Both bounds belong to "Fair". The unrounded figure decides, so 299.7 is "Poor" although it
    // prints as "300 RPM".
    if (rpm < fair_rpm) return "Poor";
    if (rpm <= good_rpm) return "Fair";
    return "Good";
}

std::optional<std::string_view> working_verdict(const WorkingResults& working)
{
    std::optional<double> lowest;
    // value_or compares the first figure found with itself, so no starting value is needed. With
    // 612 down and 240 up, lowest goes from 612 to 240 and the word is "Poor".
    for (const auto* side : { &working.download, &working.upload })
        if (*side && (*side)->rpm) lowest = std::min(lowest.value_or(*(*side)->rpm), *(*side)->rpm);
    if (!lowest) return std::nullopt;
    return rpm_word(*lowest);
}

std::string_view verdict_sentence(std::string_view word)
{
    // Words are matched by their text, so these must stay equal to what rpm_word returns; anything
    // else gets the last sentence.
    if (word == "Poor") return "when full, the link stalls calls and games (bufferbloat)";
    if (word == "Fair") return "when full, the link slows calls and games down";
    return "the link stays quick when full";
}

WorkingRow working_row(const WorkingResults& working, std::optional<double> idle_latency_ms)
{
    const auto verdict = working_verdict(working);
    WorkingRow row;
    // The results card compares this value with "Poor" to pick its warning colour.
    row.responsiveness = { "Responsiveness", verdict ? std::string(*verdict) : std::string("n/a"),
        rpm_side(working.download, "down") + " / " + rpm_side(working.upload, "up") };
    row.download = capacity_tile("Download capacity", working.download);
    row.upload = capacity_tile("Upload capacity", working.upload);
    row.summary = "Working latency: " + latency_side(working.download, "down") + " / "
        + latency_side(working.upload, "up")
        + (idle_latency_ms ? " (idle: " + format_latency(*idle_latency_ms) + ")" : std::string())
        + std::string(separator) + "Confidence: " + confidence_side(working.download) + " / "
        + confidence_side(working.upload);
    // Stays empty without a verdict, which makes the results card skip the sentence; the card also
    // adds the capital and full stop.
    if (verdict) row.verdict = std::string(verdict_sentence(*verdict));
    return row;
}

} // namespace brisklane::ui
