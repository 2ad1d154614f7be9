/*
 * Writes a run's progress to standard error in two forms: text for a person, redrawn in place on
 * one line, and JSON objects, one per line, for a program. Terminal remembers in one flag whether
 * a progress line is on screen, and status, clear_progress and end_progress_line go by it. The
 * free functions that build a line only turn a snapshot into a string and write nothing.
 */
#include "cli/terminal.hpp"

#include "cli/human_results.hpp"
#include "cli/run_report.hpp"
#include "engine/rpm/responsiveness_stage.hpp"
#include "ui/format.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace brisklane::cli {

void Terminal::status(const std::string& text)
{
    // A disabled terminal never sets m_progress_shown, so the two methods that test only that flag
    // stay silent as well.
    if (!m_enabled) return;
    // The cursor still stands at the end of the progress line, so without this the status text
    // would be glued to it.
    clear_progress();
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Terminal::progress_line(const std::string& line)
{
    if (!m_enabled) return;
    // Carriage return and erase-to-end keep one line that updates in place.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    m_progress_shown = true;
}

void Terminal::end_progress_line()
{
    if (!m_progress_shown) return;
    std::fprintf(stderr, "\n");
    m_progress_shown = false;
}

void Terminal::clear_progress()
{
    if (!m_progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    m_progress_shown = false;
}

std::string phase_progress_line(const ProgressSnapshot& snapshot)
{
    return std::string(phase_name(snapshot.phase)) + "  " + ui::format_rate(snapshot.mbps) + "  "
        + ui::format_bytes(snapshot.bytes) + "  "
        + ui::format_seconds(static_cast<float>(span_seconds(snapshot.elapsed))) + " / "
        + ui::format_seconds(static_cast<float>(span_seconds(snapshot.duration))) + " s";
}

std::string working_progress_line(const WorkingSnapshot& snapshot)
{
    return std::string("Responsiveness ") + (snapshot.phase == Phase::Download ? "down  " : "up  ")
        + capacity_text(snapshot) + "  " + std::to_string(snapshot.connections) + " conn.  "
        + rpm_text(snapshot) + "  " + std::to_string(snapshot.intervals) + " / "
        + std::to_string(snapshot.interval_limit) + " s";
}

std::string phase_progress_json(const ProgressSnapshot& snapshot)
{
    const nlohmann::json line {
        { "phase", phase_name(snapshot.phase) },
        { "elapsed_secs", span_seconds(snapshot.elapsed) },
        { "duration_secs", span_seconds(snapshot.duration) },
        { "mbps", written_figure(snapshot.mbps) },
        { "bytes", snapshot.bytes },
    };
    return line.dump();
}

std::string working_progress_json(const WorkingSnapshot& snapshot)
{
    // Each inner pair starts with a string, so the library builds an object, whose keys it writes
    // in alphabetical order. An interval counts as one second: the third of twelve gives
    // elapsed_secs 3 and duration_secs 12.
    const nlohmann::json line {
        { "phase", "Responsiveness" },
        { "direction", phase_name(snapshot.phase) },
        { "elapsed_secs", snapshot.intervals },
        { "duration_secs", snapshot.interval_limit },
        { "capacity_mbps", written_figure(snapshot.capacity_mbps) },
        { "interval_mbps", written_figure(snapshot.interval_mbps) },
        { "connections", snapshot.connections },
        { "rpm", snapshot.rpm ? nlohmann::json(written_figure(*snapshot.rpm)) : nlohmann::json(nullptr) },
        { "rpm_confidence", engine::confidence_name(snapshot.confidence) },
    };
    return line.dump();
}

void write_progress_json(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace brisklane::cli
