#include "app/meter_app.hpp"
#include "support/headless_ui.hpp"
#include "support/poll_until.hpp"
#include "support/stand_in_runners.hpp"
#include "ui/fonts.hpp"
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// A point on the duration slider's rail, 20 points left of its right end: the slider ends one item
// spacing left of the numeric box, whose text is inset by the padding.
ImVec2 on_duration_slider(const HeadlessUi& ui)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImRect box_text = ui.text_rect("10");
    return ImVec2(box_text.Min.x - style.FramePadding.x - style.ItemSpacing.x - 20.0f * ui::content_scale(),
        box_text.GetCenter().y);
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
            { "No results yet.", "Loaded latency" } },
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
    // The box starts at 10; text that is no number leaves it there.
    const std::pair<const char*, std::uint64_t> cases[] = { { "3", 5 }, { "45", 30 }, { "17", 17 },
        { "30", 30 }, { "-3", 5 }, { "12.7", 13 }, { "12.5", 13 }, { "29.6", 30 }, { "abc", 10 } };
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
    const ImVec2 on_slider = on_duration_slider(ui);
    ui.drag(app, on_slider, ImVec2(on_slider.x - 400.0f, on_slider.y));
    EXPECT_EQ(app.duration_secs, 5u);
    ui.drag(app, on_slider, ImVec2(on_slider.x + 400.0f, on_slider.y));
    EXPECT_EQ(app.duration_secs, 30u);
}

// The number is typed into the box only; Ctrl+click on the rail is a plain click.
TEST(Screen, CtrlClickOnTheSliderOpensNoTextField)
{
    HeadlessUi ui;
    MeterApp app(&test::complete_run);
    ui.frame(app);
    ui.click(app, on_duration_slider(ui), true);
    const std::uint64_t clicked = app.duration_secs;
    EXPECT_GT(clicked, 10u);
    // A text field would stay active, holding the keyboard, after the button is let go.
    EXPECT_EQ(ImGui::GetCurrentContext()->ActiveId, 0u);
    ui.type(app, "7");
    ui.press(app, ImGuiKey_Enter);
    EXPECT_EQ(app.duration_secs, clicked);
}

// The slider's handle is a knob as tall as the rail and as wide as it is tall, outlined in the
// strong accent.
TEST(Screen, SliderHandleIsARoundKnobOfTheRailsHeight)
{
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        HeadlessUi ui(750.0f, 500.0f, scale);
        MeterApp app(&test::complete_run);
        ui.frame(app);
        const float rail_height
            = ui::text_points(ui::TextSize::Body) * scale + 2.0f * ImGui::GetStyle().FramePadding.y;
        const ImVec2 on_slider = on_duration_slider(ui);
        std::optional<HeadlessUi::Outline> knob;
        for (const auto& outline : ui.outlines())
            if (outline.color == ui::packed(ui::Palette::accent_strong) && outline.bounds.Max.x < on_slider.x)
                knob = outline;
        ASSERT_TRUE(knob.has_value());
        // One pixel of slack: ImGui draws circle outlines half a pixel inside their radius.
        EXPECT_NEAR(knob->bounds.GetHeight(), rail_height, 1.5f);
        EXPECT_NEAR(knob->bounds.GetWidth(), knob->bounds.GetHeight(), 0.5f);
        EXPECT_NEAR(knob->bounds.GetCenter().y, on_slider.y, 1.0f);
    }
}

// Each outline is as many points wide at every content scale: in pixels, its width in points
// times the scale.
TEST(Screen, OutlinesScaleWithTheContentScale)
{
    using ui::packed;
    using ui::Palette;
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        HeadlessUi ui(750.0f, 500.0f, scale);
        MeterApp app(&test::run_until_cancelled);
        ui.frame(app);
        const auto width_around = [&ui](std::string_view text, ui::Rgba color) {
            const auto outline = ui.outline_around(center(ui.text_rect(text)), packed(color));
            return outline ? outline->width : 0.0f;
        };
        const std::string download_url = app.download_url;
        struct Case {
            const char* what;
            float width;
            float points;
        };
        std::vector<Case> cases = {
            { "card", width_around("Endpoints", Palette::card_border), 1.0f },
            { "idle badge", width_around("Idle", Palette::card_border), 1.0f },
            { "text field", width_around(download_url, ui::SchemeColors::widget_stroke), 1.0f },
            { "Start button", width_around("Start", Palette::accent), 1.0f },
            { "disabled button", width_around("Stop", Palette::card_border), 1.0f },
            { "numeric box", width_around("10", Palette::accent_strong), 2.0f },
        };

        ImGui::GetIO().MousePos = center(ui.text_rect("10"));
        ui.frame(app);
        cases.push_back({ "hovered numeric box", width_around("10", Palette::accent), 2.0f });
        ui.click(app, center(ui.text_rect("10")), true);
        cases.push_back({ "numeric box being typed in", width_around("10", Palette::accent_strong), 1.5f });
        ui.press(app, ImGuiKey_Escape);
        ui.click(app, center(ui.text_rect(download_url)));
        cases.push_back({ "focused field", width_around(download_url, ui::SchemeColors::selection), 1.0f });
        ui.press(app, ImGuiKey_Escape);

        ui.click(app, center(ui.text_rect("Start")));
        ui.frame(app);
        cases.push_back({ "running badge", width_around("Running", Palette::accent), 1.0f });
        cases.push_back({ "Stop button", width_around("Stop", Palette::danger), 1.0f });
        app.request_stop();

        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_NEAR(c.width, c.points * scale, 0.01f);
        }
    }
}

// At the window's own size a finished run is taller than the window; the wheel brings the results
// into view. A screen that fits does not move, and nothing moves sideways.
TEST(Screen, WheelScrollsOnlyAScreenTallerThanTheWindow)
{
    const char* const result_values[] = { "12 ms", "94.37 Mbps", "12.12 Mbps",
        "Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up" };
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        HeadlessUi ui(750.0f, 500.0f, scale);
        MeterApp app(&test::complete_run);
        app.progress = test::sample_snapshot();
        app.results = test::sample_results();
        ui.frame(app);
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const ImRect window(ImVec2(0.0f, 0.0f), display);
        const ImVec2 middle(display.x / 2.0f, display.y / 2.0f);
        const float title_top = ui.text_rect("Brisklane").Min.y;
        EXPECT_FALSE(ui.find_text("94.37 Mbps").has_value()) << "the results fit already";

        // More than the whole way down: the screen stops at its end.
        ui.wheel(app, middle, -20.0f);
        for (const char* value : result_values) {
            SCOPED_TRACE(value);
            const auto rect = ui.find_text(value);
            ASSERT_TRUE(rect.has_value());
            EXPECT_TRUE(window.Contains(*rect));
        }
        EXPECT_FALSE(ImGui::FindWindowByName("##brisklane")->ScrollbarY);

        ui.wheel(app, middle, 20.0f);
        EXPECT_EQ(ui.text_rect("Brisklane").Min.y, title_top);

        // The idle screen fits: wheel and touchpad motion in any direction leave it in place.
        app.progress.reset();
        app.results.reset();
        ui.frame(app);
        const ImRect title = ui.text_rect("Brisklane");
        const ImRect tip = ui.text_rect("Tip: Use endpoints that support large downloads and POST uploads.");
        ui.wheel(app, middle, -3.0f, -3.0f);
        ui.wheel(app, middle, 0.0f, 3.0f);
        EXPECT_EQ(ui.text_rect("Brisklane").Min.x, title.Min.x);
        EXPECT_EQ(ui.text_rect("Brisklane").Min.y, title.Min.y);
        EXPECT_EQ(ui.text_rect("Tip: Use endpoints that support large downloads and POST uploads.").Min.y,
            tip.Min.y);
    }
}

// A run that ends with "Done" scrolls the screen, once, so that its whole results card is in the
// window; the frame that shows the scroll is asked for at once, and after it the window idles. A
// screen that fits, or a run that ends without results, does not move. The wheel still scrolls
// afterwards, and the screen stays where the user left it.
TEST(Screen, AFinishedRunBringsItsResultsIntoViewOnce)
{
    struct Case {
        const char* what;
        float width;
        float height;
        float scale;
        TestRunner runner;
        bool scrolls;
    };
    const Case cases[] = {
        { "initial size", 750.0f, 500.0f, 1.0f, &test::complete_run, true },
        { "initial size, twice the pixels", 750.0f, 500.0f, 2.0f, &test::complete_run, true },
        { "a window that fits", 1000.0f, tall_window, 1.0f, &test::complete_run, false },
        { "a failed run", 750.0f, 500.0f, 1.0f, &test::failing_run, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui(c.width, c.height, c.scale);
        MeterApp app(c.runner);
        ui.frame(app);
        const float title_top = ui.text_rect("Brisklane").Min.y;
        ui.click(app, center(ui.text_rect("Start")));
        std::optional<std::chrono::milliseconds> request;
        ASSERT_TRUE(test::poll_until([&] {
            request = ui.frame(app);
            return !app.running;
        }));
        if (c.scrolls)
            EXPECT_EQ(request, 0ms);
        else
            EXPECT_EQ(request, std::nullopt);
        EXPECT_EQ(ui.frame(app), std::nullopt) << "the idle window asks for no more frames";

        const ImGuiWindow& panel = *ImGui::FindWindowByName("##brisklane");
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        if (!c.scrolls) {
            EXPECT_EQ(panel.Scroll.y, 0.0f);
            EXPECT_EQ(ui.text_rect("Brisklane").Min.y, title_top);
            continue;
        }
        EXPECT_GT(panel.Scroll.y, 0.0f);
        const auto card
            = ui.outline_around(center(ui.text_rect("Results")), ui::packed(ui::Palette::card_border));
        ASSERT_TRUE(card.has_value()) << ui.text();
        EXPECT_TRUE(ImRect(ImVec2(0.0f, 0.0f), display).Contains(card->bounds))
            << card->bounds.Min.y << " to " << card->bounds.Max.y << " in a window " << display.y << " tall";
        // As far as the screen's own end, which the tip line under the card closes.
        const auto tip = ui.find_text("Tip: Use endpoints that support large downloads and POST uploads.");
        ASSERT_TRUE(tip.has_value());
        EXPECT_TRUE(ImRect(ImVec2(0.0f, 0.0f), display).Contains(*tip));

        // Back up with the wheel: the screen stays there, frame after frame.
        ui.wheel(app, ImVec2(display.x / 2.0f, display.y / 2.0f), 20.0f);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ui.frame(app), std::nullopt);
        EXPECT_EQ(panel.Scroll.y, 0.0f);
        EXPECT_EQ(ui.text_rect("Brisklane").Min.y, title_top);
    }
}

// A window too narrow for the test card's buttons is wider inside than outside, yet a sideways
// swipe leaves the screen against its left margin.
TEST(Screen, NarrowWindowDoesNotScrollSideways)
{
    HeadlessUi ui(520.0f, 500.0f);
    MeterApp app(&test::complete_run);
    ui.frame(app);
    const ImRect title = ui.text_rect("Brisklane");
    ui.wheel(app, ImVec2(260.0f, 250.0f), 0.0f, -5.0f);
    const auto moved = ui.find_text("Brisklane");
    ASSERT_TRUE(moved.has_value()) << "the title went out of view";
    EXPECT_EQ(moved->Min.x, title.Min.x);
}

// A loaded figure sits under its own rate, in the tile's column; a direction without one shows
// nothing there.
TEST(Screen, LoadedLatencyShowsUnderTheRateItBelongsTo)
{
    struct Case {
        const char* name;
        std::optional<double> download_ms;
        std::optional<double> upload_ms;
        const char* shown;
        const char* under;
    };
    const Case cases[] = {
        { "download only", 41.4, std::nullopt, "Loaded latency 41 ms", "94.37 Mbps" },
        { "upload only", std::nullopt, 26.5, "Loaded latency 26 ms", "12.12 Mbps" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessUi ui(750.0f, tall_window);
        MeterApp app(&test::complete_run);
        app.results = test::sample_results();
        app.results->download_loaded_latency_ms = c.download_ms;
        app.results->upload_loaded_latency_ms = c.upload_ms;
        ui.frame(app);
        const auto note = ui.find_text(c.shown);
        ASSERT_TRUE(note) << ui.text();
        const ImRect rate = ui.text_rect(c.under);
        EXPECT_NEAR(note->Min.x, rate.Min.x, 2.0f); // the glyphs' own side bearings differ
        EXPECT_GE(note->Min.y, rate.Max.y);
        const std::string& texts = ui.text();
        EXPECT_EQ(texts.find("Loaded latency"), texts.rfind("Loaded latency")) << texts;
    }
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
