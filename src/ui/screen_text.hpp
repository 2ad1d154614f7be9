#pragma once

#include "base/measurements.hpp"

#include <optional>
#include <string>
#include <string_view>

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

// What the loaded latency is, wherever it is shown: the probes of one connection beside a transfer
// of one connection, which cannot fill a link's buffer as a full load does.
inline constexpr std::string_view one_connection_mark = "(one connection)";

// "Loaded latency 41 ms (one connection)" under a rate tile, or none when the phase gave no loaded
// figure.
[[nodiscard]] std::optional<std::string> loaded_latency_note(std::optional<double> loaded_latency_ms);

// "Jitter: 1.8 ms  ·  Data moved: 412.6 MB down / 1.04 GB up".
[[nodiscard]] std::string summary_line(const TestResults& results);

// The working-conditions stage while it runs: "Responsiveness (download): capacity in Mbit/s"
// over the live capacity, how much of the
// direction's time limit has passed in [0, 1] (0 for no limit), and "3 connections  ·  612 RPM"
// ("RPM pending" until the probes have answered).
[[nodiscard]] std::string working_phase_line(const WorkingSnapshot& snapshot);
[[nodiscard]] float working_fraction(const WorkingSnapshot& snapshot);
[[nodiscard]] std::string working_detail(const WorkingSnapshot& snapshot);

// What a responsiveness figure means for a user, as the README reads it: below `fair_rpm` "Poor"
// (a round trip under load takes more than 200 ms, which a call or a game feels), up to `good_rpm`
// "Fair", above it "Good" (under 60 ms).
inline constexpr double fair_rpm = 300.0;
inline constexpr double good_rpm = 1000.0;
[[nodiscard]] std::string_view rpm_word(double rpm);

// The word for the less responsive of the finished directions, as a link is only as responsive as
// its busier side; none when no direction has a figure.
[[nodiscard]] std::optional<std::string_view> working_verdict(const WorkingResults& working);

// What the word means for a user, in one short line: "when full, the link stalls calls and games
// (bufferbloat)" for "Poor".
[[nodiscard]] std::string_view verdict_sentence(std::string_view word);

// The row of the stage's results under the run's results, as three tiles and a summary line.
// The word stands for the less responsive of the finished directions, as a link is only as
// responsive as its busier side; a direction that did not finish or has no figure reads "n/a".
struct WorkingTile {
    std::string caption;
    std::string value;
    std::string note;
};
struct WorkingRow {
    WorkingTile responsiveness; // "Fair", "612 RPM down / 240 RPM up"
    WorkingTile download; // "941.20 Mbps", "7 connections"
    WorkingTile upload;
    // "Working latency: 98 ms down / 250 ms up (idle: 12 ms)  ·  Confidence: High / Medium"
    std::string summary;
    std::string verdict; // verdict_sentence of the word, empty without one
};
// `idle_latency_ms` is the run's own latency, which the working latency is read against.
[[nodiscard]] WorkingRow working_row(const WorkingResults& working, std::optional<double> idle_latency_ms);

} // namespace brisklane::ui
