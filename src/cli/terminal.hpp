#pragma once

#include "base/measurements.hpp"

#include <string>

namespace brisklane::cli {

// Where the human-readable status and progress go: standard error, only when a person watches it.
class Terminal {
public:
    explicit Terminal(bool enabled)
        : m_enabled(enabled)
    {
    }

    void status(const std::string& text);
    // Replaces the progress line shown, if any, with `line`.
    void progress_line(const std::string& line);
    // Leaves the progress line as it stands, for a Ctrl-C whose echo the terminal has just put at
    // its end: what follows starts on a line of its own.
    void end_progress_line();
    void clear_progress();

private:
    bool m_enabled;
    bool m_progress_shown = false;
};

// "Download  94.1 Mbps  12.3 MB  3.2 / 10 s": a transfer phase as it runs.
[[nodiscard]] std::string phase_progress_line(const ProgressSnapshot& snapshot);

// "Responsiveness down  941.2 Mbps  7 conn.  612 RPM  3 / 12 s": one interval of the
// working-conditions stage.
[[nodiscard]] std::string working_progress_line(const WorkingSnapshot& snapshot);

// The --progress-json line of a transfer phase's progress report.
[[nodiscard]] std::string phase_progress_json(const ProgressSnapshot& snapshot);

// The --progress-json line of one interval of the working-conditions stage, in the style of the
// phases' lines: the phase "Responsiveness", its direction, the whole seconds it has run of its
// limit, and its figures so far: the capacity (the moving average), what the last interval alone
// moved, and the RPM (null until the probes have answered).
[[nodiscard]] std::string working_progress_json(const WorkingSnapshot& snapshot);

// Writes one --progress-json line to standard error at once, for a reader that follows the run.
void write_progress_json(const std::string& line);

} // namespace brisklane::cli
