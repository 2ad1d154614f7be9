#pragma once

#include <imgui.h>
#include <imgui_internal.h>

namespace brisklane {
class MeterApp;
}

// The pieces of the screen, one per card or row. Each is given the width it may use (the card's
// inner width) and the run state; only the controls write back to it.
namespace brisklane::ui {

void draw_header(const MeterApp& app);
void draw_status_badge(const MeterApp& app, float right, float center_y);
void draw_upper_row(MeterApp& app);
void draw_tip_line();

void draw_endpoints_card(MeterApp& app, float width);
void draw_test_card(MeterApp& app, float width);
void duration_control(MeterApp& app);
void responsiveness_checkbox(MeterApp& app, float right, float center_y);
void run_buttons(MeterApp& app);

void draw_status_line(const MeterApp& app, float width);
void draw_progress(const MeterApp& app, float width);

ImRect draw_results_row(const MeterApp& app);
void draw_results_card(const MeterApp& app, float width);
void metric_tile(const char* caption, const char* value, float width);

} // namespace brisklane::ui
