#include "ui/screen_text.hpp"

#include "ui/format.hpp"

#include <algorithm>
#include <chrono>

namespace brisklane::ui {

float span_seconds_f32(Span span)
{
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = span - whole;
    constexpr float nanos_per_second = 1'000'000'000.0f;
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / nanos_per_second;
}

float progress_fraction(const ProgressSnapshot& snapshot)
{
    const float budget = span_seconds_f32(snapshot.duration);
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
    return "Loaded latency " + format_latency(*loaded_latency_ms);
}

std::string summary_line(const TestResults& results)
{
    // U+00B7 MIDDLE DOT between two double spaces.
    return "Jitter: " + format_jitter(results.jitter_ms) + " ms  \u00B7  Data moved: "
        + format_bytes(results.download_bytes) + " down / " + format_bytes(results.upload_bytes) + " up";
}

} // namespace brisklane::ui
