#pragma once

#include "app/run_model.hpp"

#include <optional>
#include <string>

// The texts and values that the screen derives from the run state; kept apart from the drawing
// so that they can be checked without a window.
namespace brisklane::ui {

// A span as 32-bit float seconds: whole seconds plus nanoseconds / 1e9.
[[nodiscard]] float span_seconds_f32(Span span);

// How much of the phase's budget has passed, in [0, 1]; 0 for a budget of zero.
[[nodiscard]] float progress_fraction(const ProgressSnapshot& snapshot);

// "Download phase" or "Upload phase".
[[nodiscard]] std::string phase_line(const ProgressSnapshot& snapshot);

// "45.3 MB in 3.2s".
[[nodiscard]] std::string progress_detail(const ProgressSnapshot& snapshot);

// "Loaded latency 41 ms" under a rate tile, or none when the phase gave no loaded figure.
[[nodiscard]] std::optional<std::string> loaded_latency_note(std::optional<double> loaded_latency_ms);

// "Jitter: 1.8 ms  ·  Data moved: 412.6 MB down / 1.04 GB up".
[[nodiscard]] std::string summary_line(const TestResults& results);

} // namespace brisklane::ui
