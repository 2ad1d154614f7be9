#include "app/meter_app.hpp"
#include "support/headless_ui.hpp"
#include "support/poll_until.hpp"
#include "support/stand_in_runners.hpp"
#include "ui/fonts.hpp"
#include "ui/metrics.hpp"
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// The run buttons' labels are drawn at the title size in the regular face, in every run state and
// at any content scale; the buttons are sized with that font, so a label in another one would
// not fit its button.
TEST(Screen, RunButtonLabelsUseTheRegularTitleFont)
{
    struct Case {
        const char* name;
        bool running;
        bool stop_requested;
        const char* stop_label;
    };
    const Case cases[] = {
        { "idle", false, false, "Stop" },
        { "running", true, false, "Stop" },
        { "stopping", true, true, "Stopping..." },
    };
    for (const float scale : { 1.0f, 2.0f }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            HeadlessUi ui(750.0f, 500.0f, scale);
            MeterApp app(&test::complete_run);
            app.running = c.running;
            app.stop_requested = c.stop_requested;
            ui.frame(app);
            const ImFont* intended = ui::screen_font(ui::TextSize::Title, false);
            ASSERT_NE(intended, nullptr);
            for (const char* label : { "Start", c.stop_label }) {
                SCOPED_TRACE(label);
                const auto font = ui.font_of(label);
                ASSERT_TRUE(font.has_value()) << ui.text();
                EXPECT_EQ(*font, intended) << "drawn with the font of " << (*font)->FontSize << " pixels";
            }
        }
    }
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
        bool measure;
    };
    const Case cases[] = {
        { "initial size", 750.0f, 500.0f, 1.0f, &test::complete_run, true, false },
        { "initial size, twice the pixels", 750.0f, 500.0f, 2.0f, &test::complete_run, true, false },
        { "a window that fits", 1000.0f, tall_window, 1.0f, &test::complete_run, false, false },
        { "a failed run", 750.0f, 500.0f, 1.0f, &test::failing_run, false, false },
        { "with the responsiveness row", 750.0f, 500.0f, 1.0f, &test::complete_run, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui(c.width, c.height, c.scale);
        MeterApp app(c.runner, &test::complete_stage);
        app.measure_responsiveness = c.measure;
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
        if (c.measure) {
            EXPECT_TRUE(ui.shows("Upload capacity")) << ui.text();
        }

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
        { "download only", 41.4, std::nullopt, "Loaded latency 41 ms (one connection)", "94.37 Mbps" },
        { "upload only", std::nullopt, 26.5, "Loaded latency 26 ms (one connection)", "12.12 Mbps" },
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

// The checkbox is off in a fresh window. It stands on the test card's title line and ends where
// the Stop button ends, so the rows under the title keep their places and the idle card its width;
// turning it on or off moves nothing.
TEST(Screen, TheResponsivenessCheckboxIsOffAndMovesNothing)
{
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        HeadlessUi ui(750.0f, 500.0f, scale);
        MeterApp app(&test::complete_run, &test::complete_stage);
        ui.frame(app);
        EXPECT_FALSE(app.measure_responsiveness);
        const std::string texts = ui.text();
        const char* const placed[]
            = { "Test", "Measure responsiveness", "Status", "Ready", "10", "Start", "Stop", "No active test.",
                  "Results", "Tip: Use endpoints that support large downloads and POST uploads." };
        std::vector<ImRect> before;
        for (const char* text : placed)
            before.push_back(ui.text_rect(text));

        const ImRect title = before[0];
        const ImRect option = before[1];
        EXPECT_NEAR(option.GetCenter().y, title.GetCenter().y, 2.0f * scale);
        EXPECT_GT(option.Min.x, title.Max.x + ImGui::GetStyle().ItemSpacing.x);
        const auto stop = ui.outline_around(center(before[6]), ui::packed(ui::Palette::card_border));
        const auto card = ui.outline_around(center(title), ui::packed(ui::Palette::card_border));
        ASSERT_TRUE(stop && card);
        EXPECT_LE(option.Max.x, stop->bounds.Max.x);
        EXPECT_GT(option.Max.x, stop->bounds.Max.x - 4.0f * scale);
        EXPECT_NEAR(card->bounds.Max.x - stop->bounds.Max.x,
            ui::pt(ui::Metrics::card_margin + ui::Metrics::card_outline), 1.0f);
        // The idle screen still fits the window's initial size.
        EXPECT_LT(before.back().Max.y, ImGui::GetIO().DisplaySize.y);
        for (const bool on : { true, false }) {
            SCOPED_TRACE(on);
            ui.click(app, center(ui.text_rect("Measure responsiveness")));
            EXPECT_EQ(app.measure_responsiveness, on);
            ui.frame(app);
            EXPECT_EQ(ui.text(), texts);
            for (std::size_t i = 0; i < before.size(); ++i) {
                SCOPED_TRACE(placed[i]);
                EXPECT_EQ(ui.text_rect(placed[i]).Min.x, before[i].Min.x);
                EXPECT_EQ(ui.text_rect(placed[i]).Min.y, before[i].Min.y);
            }
        }
    }
}

// With the checkbox off the stage never runs: a completed run ends on the same screen, text for
// text and place for place, as in a window that has no stage at all.
TEST(Screen, WithTheCheckboxOffARunEndsAsWithoutTheStage)
{
    const auto finished_screen = [](StageRunner stage) {
        HeadlessUi ui(750.0f, tall_window);
        MeterApp app(&test::complete_run, std::move(stage));
        ui.frame(app);
        ui.click(app, center(ui.text_rect("Start")));
        EXPECT_TRUE(frames_until_idle(ui, app));
        ui.frame(app);
        std::vector<float> places;
        for (const char* text : { "Done", "Upload phase", "94.37 Mbps", "12.12 Mbps",
                 "Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up",
                 "Tip: Use endpoints that support large downloads and POST uploads." }) {
            places.push_back(ui.text_rect(text).Min.x);
            places.push_back(ui.text_rect(text).Min.y);
        }
        return std::make_pair(ui.text(), places);
    };
    const auto without = finished_screen({});
    const auto off = finished_screen(&test::complete_stage);
    EXPECT_EQ(off.first, without.first);
    EXPECT_EQ(off.second, without.second);
    EXPECT_EQ(off.first.find("Responsiveness"), std::string::npos) << off.first;
}

// The stage's states, each from the run state alone: its direction, live capacity, connections
// and RPM in the progress section, and once it has ended a row under the run's results, in the
// same columns, with the word for the less responsive direction.
TEST(Screen, ShowsTheStagesProgressAndResultRow)
{
    struct Case {
        const char* name;
        std::optional<WorkingSnapshot> progress;
        WorkingResults working;
        const char* status;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    const WorkingSnapshot opening { Phase::Download, 0, 12, 0.0, 1, std::nullopt, Confidence::Low,
        std::nullopt };
    const WorkingSnapshot upload = test::sample_working(Phase::Upload);
    const WorkingSnapshot download = test::sample_working(Phase::Download);
    const Case cases[] = {
        { "download begins", opening, {}, "Measuring responsiveness (download)...",
            { "Measuring responsiveness (download)...", "Responsiveness (download): capacity in Mbit/s",
                "0.00 Mbps", "1 connection  \xC2\xB7  RPM pending", "94.37 Mbps" },
            { "Upload phase", "Download capacity" } },
        { "upload interval", upload, {}, "Measuring responsiveness (upload)...",
            { "Responsiveness (upload): capacity in Mbit/s", "95.30 Mbps",
                "5 connections  \xC2\xB7  240 RPM" },
            { "Upload phase", "Download capacity" } },
        { "completed", upload, { download, upload }, "Done",
            { "Done", "Responsiveness", "Poor", "612 RPM down / 240 RPM up", "Download capacity",
                "941.20 Mbps", "over 7 connections", "Upload capacity", "95.30 Mbps", "over 5 connections",
                "Working latency: 98 ms down / 250 ms up (idle: 12 ms)  \xC2\xB7  Confidence: High / Medium",
                "When full, the link stalls calls and games (bufferbloat)." },
            { "n/a" } },
        { "failed in the upload", upload, { download, std::nullopt },
            "Error: Responsiveness failed: HTTP 404 Not Found",
            { "Error: Responsiveness failed: HTTP 404 Not Found", "94.37 Mbps", "12.12 Mbps", "Fair",
                "612 RPM down / n/a up", "941.20 Mbps", "Upload capacity", "not measured",
                "Working latency: 98 ms down / n/a up (idle: 12 ms)  \xC2\xB7  Confidence: High / n/a" },
            {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessUi ui(750.0f, tall_window);
        MeterApp app(&test::complete_run, &test::complete_stage);
        app.progress = test::sample_snapshot();
        app.results = test::sample_results();
        app.working_progress = c.progress;
        app.working = c.working;
        app.status = c.status;
        ui.frame(app);
        for (const char* text : c.shown)
            EXPECT_TRUE(ui.shows(text)) << "missing: " << text << "\n" << ui.text();
        for (const char* text : c.hidden)
            EXPECT_FALSE(ui.shows(text)) << "unexpected: " << text << "\n" << ui.text();
        if (!c.working.download) continue;
        // Under the run's summary line, each tile in the column of the run's own figure.
        const ImRect summary
            = ui.text_rect("Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up");
        const std::pair<const char*, const char*> columns[] = { { "Responsiveness", "Latency" },
            { "Download capacity", "Download" }, { "Upload capacity", "Upload" } };
        for (const auto& [tile, above] : columns) {
            SCOPED_TRACE(tile);
            const ImRect caption = ui.text_rect(tile);
            EXPECT_GT(caption.Min.y, summary.Max.y);
            EXPECT_NEAR(caption.Min.x, ui.text_rect(above).Min.x, 2.0f);
        }
    }
}

// Through the real controller and worker: the stage runs after the run's results are in, Stop
// in the stage ends it with "Cancelled", and the six results stay.
TEST(Screen, StopInTheStageKeepsTheRunsResults)
{
    HeadlessUi ui(750.0f, tall_window);
    MeterApp app(&test::complete_run, &test::stage_until_cancelled);
    ui.frame(app);
    ui.click(app, center(ui.text_rect("Measure responsiveness")));
    ui.click(app, center(ui.text_rect("Start")));
    // Until the frame that applied the stage's first snapshot, the last event before the stage
    // waits for Stop: a frame can come between it and the status sent just before it.
    ASSERT_TRUE(test::poll_until([&] {
        ui.frame(app);
        return app.working_progress.has_value();
    }));
    EXPECT_TRUE(ui.shows("Measuring responsiveness (download)..."));
    EXPECT_TRUE(ui.shows("Responsiveness (download)"));
    EXPECT_TRUE(ui.shows("94.37 Mbps"));
    EXPECT_TRUE(ui.shows("Running"));
    ui.click(app, center(ui.text_rect("Stop")));
    EXPECT_EQ(app.run_state(), RunState::Stopping);
    ASSERT_TRUE(frames_until_idle(ui, app));
    ui.frame(app);
    EXPECT_TRUE(ui.shows("Cancelled"));
    EXPECT_TRUE(ui.shows("94.37 Mbps"));
    EXPECT_TRUE(ui.shows("Jitter: 1.8 ms  \xC2\xB7  Data moved: 412.6 MB down / 1.04 GB up"));
    EXPECT_FALSE(ui.shows("Download capacity"));
    EXPECT_FALSE(ui.frame(app).has_value()) << "the idle window asks for no frames";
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
