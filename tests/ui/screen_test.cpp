#include "app/meter_app.hpp"
#include "support/headless_ui.hpp"
#include "support/poll_until.hpp"
#include "support/stand_in_runners.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisklane {
namespace {

using namespace std::chrono_literals;
using test::HeadlessUi;

// The default window is 500 points tall, which cuts off the results once a progress section is
// shown above them; the tests that read the results card use a taller one.
constexpr float tall_window = 900.0f;

ImVec2 center(const ImRect& rect)
{
    return rect.GetCenter();
}

// Frames until the run has ended, as the window keeps drawing while a run goes.
bool frames_until_idle(HeadlessUi& ui, MeterApp& app)
{
    return test::poll_until([&] {
        ui.frame(app);
        return !app.running;
    });
}

TEST(Screen, FreshWindowShowsTheIdleScreen)
{
    HeadlessUi ui;
    MeterApp app(&test::complete_run);
    EXPECT_FALSE(ui.frame(app).has_value());
    for (const char* text : { "Brisklane", "Local throughput check over HTTP", "Idle", "Endpoints",
             "Download URL", "https://speed.cloudflare.com/__down", "Upload URL",
             "https://speed.cloudflare.com/__up", "Test", "Status", "Ready", "10", "Duration (seconds)",
             "Start", "Stop", "No active test.", "Results", "No results yet. Run a test to see metrics.",
             "Tip: Use endpoints that support large downloads and POST uploads." }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ui.shows(text));
    }
    EXPECT_FALSE(ui.shows("Running"));
}

// Each run state shows its own texts; the screen reads them straight from the run state.
TEST(Screen, ShowsTheTextsOfEachState)
{
    struct Case {
        const char* name;
        bool running;
        bool stop_requested;
        bool with_progress;
        bool with_results;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    const Case cases[] = {
        { "idle", false, false, false, false,
            { "Idle", "No active test.", "No results yet. Run a test to see metrics.", "Stop" },
            { "Running", "Stopping...", "phase", "Jitter" } },
        { "running, latency step", true, false, false, false, { "Running", "No active test.", "Stop" },
            { "Idle", "Stopping..." } },
        { "running, upload phase", true, false, true, false,
            { "Running", "Upload phase", "12.12 Mbps", "45.3 MB in 3.2s",
                "No results yet. Run a test to see metrics." },
            { "No active test." } },
        { "stopping", true, true, true, false, { "Running", "Stopping..." }, { "Idle" } },
        { "completed", false, false, true, true,
            { "Idle", "Upload phase", "Latency", "12 ms", "Download", "94.37 Mbps", "Upload", "12.12 Mbps",
                "Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up" },
            { "No results yet." } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessUi ui(750.0f, tall_window);
        MeterApp app(&test::complete_run);
        app.running = c.running;
        app.stop_requested = c.stop_requested;
        if (c.with_progress) app.progress = test::sample_snapshot();
        if (c.with_results) app.results = test::sample_results();
        ui.frame(app);
        for (const char* text : c.shown)
            EXPECT_TRUE(ui.shows(text)) << "missing: " << text << "\n" << ui.text();
        for (const char* text : c.hidden)
            EXPECT_FALSE(ui.shows(text)) << "unexpected: " << text << "\n" << ui.text();
    }
}

TEST(Screen, ClickingStartWithTheDefaultsStartsARun)
{
    HeadlessUi ui;
    MeterApp app(&test::run_until_cancelled);
    ui.frame(app);
    ui.click(app, center(ui.text_rect("Start")));
    EXPECT_EQ(app.run_state(), RunState::Running);
    // The run asks for frames of its own from now on.
    EXPECT_EQ(ui.frame(app), 50ms);
    EXPECT_TRUE(ui.shows("Running"));

    // Start is disabled now: the pointer over it hovers nothing and a click starts nothing new.
    const auto flag = app.cancel;
    ui.click(app, center(ui.text_rect("Start")));
    EXPECT_TRUE(ImGui::GetCurrentContext()->HoveredIdDisabled);
    ASSERT_TRUE(app.cancel.has_value());
    EXPECT_FALSE(app.cancel->is_set());

    app.request_stop();
    EXPECT_TRUE(frames_until_idle(ui, app));
    EXPECT_EQ(app.status, "Cancelled");
    EXPECT_FALSE(ui.frame(app).has_value());
    EXPECT_TRUE(ui.shows("Idle"));
}

TEST(Screen, StopReadsStoppingAndIsDisabledAfterAClick)
{
    HeadlessUi ui;
    MeterApp app(&test::run_until_window_closes);
    ui.frame(app);
    ui.click(app, center(ui.text_rect("Start")));
    ASSERT_EQ(app.run_state(), RunState::Running);
    ui.frame(app);
    const ImVec2 stop = center(ui.text_rect("Stop"));
    ui.click(app, stop);
    EXPECT_EQ(app.run_state(), RunState::Stopping);
    EXPECT_TRUE(app.cancel.has_value() && app.cancel->is_set());
    ui.frame(app);
    EXPECT_TRUE(ui.shows("Stopping..."));
    EXPECT_TRUE(ui.shows("Cancelling..."));
    EXPECT_TRUE(ui.shows("Running"));

    // Disabled: the pointer over it hovers nothing, and Start stays disabled as well.
    ui.click(app, center(ui.text_rect("Stopping...")));
    EXPECT_TRUE(ImGui::GetCurrentContext()->HoveredIdDisabled);
    ui.click(app, center(ui.text_rect("Start")));
    EXPECT_TRUE(ImGui::GetCurrentContext()->HoveredIdDisabled);
    EXPECT_EQ(app.run_state(), RunState::Stopping);
}

TEST(Screen, TypingIntoTheUrlFieldEditsTheUrl)
{
    HeadlessUi ui;
    MeterApp app(&test::complete_run);
    ui.frame(app);
    ui.click(app, center(ui.text_rect("https://speed.cloudflare.com/__down")));
    ui.press(app, ImGuiKey_End);
    ui.type(app, "?bytes=1");
    EXPECT_EQ(app.download_url, "https://speed.cloudflare.com/__down?bytes=1");
    EXPECT_EQ(app.upload_url, "https://speed.cloudflare.com/__up");

    // Emptying a field is allowed; only Start complains.
    ui.click(app, center(ui.text_rect("https://speed.cloudflare.com/__up")));
    ImGui::GetIO().KeyCtrl = true;
    ui.press(app, ImGuiKey_A);
    ImGui::GetIO().KeyCtrl = false;
    ui.press(app, ImGuiKey_Delete);
    EXPECT_EQ(app.upload_url, "");
    ui.click(app, center(ui.text_rect("Start")));
    EXPECT_EQ(app.run_state(), RunState::Idle);
    ui.frame(app);
    EXPECT_TRUE(ui.shows("Download and upload URLs are required."));
}

TEST(Screen, TypedDurationIsClampedToTheRange)
{
    const std::pair<const char*, std::uint64_t> cases[]
        = { { "3", 5 }, { "45", 30 }, { "17", 17 }, { "30", 30 } };
    for (const auto& [typed, stored] : cases) {
        SCOPED_TRACE(typed);
        HeadlessUi ui;
        MeterApp app(&test::complete_run);
        ui.frame(app);
        // Ctrl+click turns the numeric box into a text field with its text selected.
        ui.click(app, center(ui.text_rect("10")), true);
        ui.type(app, typed);
        ui.press(app, ImGuiKey_Enter);
        EXPECT_EQ(app.duration_secs, stored);
        ui.frame(app);
        EXPECT_TRUE(ui.find_text(std::to_string(stored)).has_value());
    }
}

TEST(Screen, DraggingTheSliderStopsAtTheEnds)
{
    HeadlessUi ui;
    MeterApp app(&test::complete_run);
    ui.frame(app);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The slider ends one item spacing left of the numeric box, whose text is inset by the padding.
    const ImRect box_text = ui.text_rect("10");
    const ImVec2 on_slider(
        box_text.Min.x - style.FramePadding.x - style.ItemSpacing.x - 20.0f, box_text.GetCenter().y);
    ui.drag(app, on_slider, ImVec2(on_slider.x - 400.0f, on_slider.y));
    EXPECT_EQ(app.duration_secs, 5u);
    ui.drag(app, on_slider, ImVec2(on_slider.x + 400.0f, on_slider.y));
    EXPECT_EQ(app.duration_secs, 30u);
}

TEST(Screen, CompletedRunShowsResultsAfterTheFinalFrame)
{
    HeadlessUi ui(750.0f, tall_window);
    MeterApp app(&test::complete_run);
    ui.frame(app);
    ui.click(app, center(ui.text_rect("Start")));
    ASSERT_TRUE(frames_until_idle(ui, app));
    ui.frame(app);
    EXPECT_TRUE(ui.shows("Done"));
    EXPECT_TRUE(ui.shows("Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up"));
    EXPECT_TRUE(ui.shows("Upload phase"));
    EXPECT_TRUE(ui.shows("Idle"));
}

} // namespace
} // namespace brisklane
