#include "app/meter_app.hpp"
#include "ui/format.hpp"
#include "ui/metrics.hpp"
#include "ui/screen_parts.hpp"
#include "ui/screen_text.hpp"
#include "ui/widgets.hpp"

namespace brisklane::ui {

namespace {

constexpr TextLook rate_look { TextSize::Rate, &Palette::accent_strong };

void progress_bar(float fraction, float width)
{
    // An empty overlay text keeps ImGui from writing the percentage on the bar.
    ImGui::ProgressBar(fraction, ImVec2(width, pt(Metrics::progress_bar_height)), "");
}

} // namespace

void draw_status_line(const MeterApp& app, float width)
{
    label("Status", small_muted);
    // Plain text colour also for an error; a failure of several lines wraps to the card.
    wrapped_label(app.status, body_text, width);
}

void draw_progress(const MeterApp& app, float width)
{
    // The working-conditions stage follows the run's phases in the same place and the same order
    // of lines: what runs, its rate, how much of its time has passed, and what it has found.
    if (app.working_progress) {
        const WorkingSnapshot& snapshot = *app.working_progress;
        label(working_phase_line(snapshot), small_muted);
        // Once the stage has ended the results card holds its figures: its last live figure no
        // longer stands out above them.
        label(format_rate(snapshot.capacity_mbps), app.running ? rate_look : small_muted);
        progress_bar(working_fraction(snapshot), width);
        label(working_detail(snapshot), small_muted);
        return;
    }
    if (!app.progress) {
        label("No active test.", small_muted);
        return;
    }
    const ProgressSnapshot& snapshot = *app.progress;
    label(phase_line(snapshot), small_muted);
    label(format_rate(snapshot.mbps), rate_look);
    progress_bar(progress_fraction(snapshot), width);
    label(progress_detail(snapshot), small_muted);
}

} // namespace brisklane::ui
