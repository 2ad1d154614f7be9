#include "app/meter_app.hpp"

#include "engine/test_runner.hpp"
#include "ui/screen.hpp"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisklane {

MeterApp::MeterApp(TestRunner runner)
    : m_runner(runner)
{
}

MeterApp::MeterApp()
    : MeterApp(&engine::run_test)
{
}

RunState MeterApp::run_state() const
{
    if (!running) return RunState::Idle;
    return stop_requested ? RunState::Stopping : RunState::Running;
}

std::optional<std::chrono::milliseconds> MeterApp::update()
{
    apply_pending_events();
    ui::draw_screen(*this);
    return frame_request();
}

std::optional<std::chrono::milliseconds> MeterApp::frame_request() const
{
    if (running) return run_frame_interval;
    return std::nullopt;
}

void apply_event(MeterApp& app, TestEvent event)
{
    std::visit(
        [&app](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StatusText>)
                app.status = std::move(e.text);
            else if constexpr (std::is_same_v<E, ProgressReport>)
                app.progress = e.snapshot;
            else if constexpr (std::is_same_v<E, RunResults>)
                app.results = e.results;
            else if constexpr (std::is_same_v<E, RunError>)
                app.status = "Error: " + e.text;
        },
        std::move(event));
}

void MeterApp::apply_pending_events()
{
    if (!events) return;
    bool finished = false;
    bool disconnected = false;
    // Everything the worker sent since the last frame is applied in this frame, in order.
    for (;;) {
        auto received = events->try_recv();
        if (std::holds_alternative<ChannelEmpty>(received)) break;
        if (std::holds_alternative<ChannelDisconnected>(received)) {
            disconnected = true;
            break;
        }
        auto& event = std::get<TestEvent>(received);
        if (std::holds_alternative<Finished>(event)) finished = true;
        apply_event(*this, std::move(event));
    }
    if (finished || disconnected) end_run();
}

void MeterApp::end_run()
{
    running = false;
    stop_requested = false;
    events.reset();
    cancel.reset();
}

void MeterApp::start_run()
{
    if (running) return;
    auto download = trim_white_space(download_url);
    auto upload = trim_white_space(upload_url);
    if (download.empty() || upload.empty()) {
        status = urls_required_text;
        return;
    }

    auto [sender, receiver] = make_channel<TestEvent>();
    CancelFlag flag;
    const auto secs = duration_secs < 1 ? std::uint64_t { 1 } : duration_secs;
    TestConfig config { std::move(download), std::move(upload),
        std::chrono::duration_cast<Span>(std::chrono::seconds(static_cast<std::int64_t>(secs))) };

    events.emplace(std::move(receiver));
    cancel = flag;
    running = true;
    stop_requested = false;
    status = "Starting...";
    progress.reset();
    results.reset();

    try {
        std::thread(run_worker, std::move(sender), std::move(config), std::move(flag), m_runner).detach();
    } catch (const std::system_error& error) {
        // Without a worker nothing would ever end the run; end it here and say why.
        end_run();
        status = std::string("Error: could not start the measurement thread (") + error.what() + ")";
    }
}

void MeterApp::request_stop()
{
    if (!cancel) return;
    cancel->set();
    stop_requested = true;
    status = "Cancelling...";
}

void run_worker(EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner)
{
    // Exceptions must not cross the thread's edge: one would end the process. Report it as the
    // run's failure instead.
    Result<TestResults> outcome = fail("unexpected internal failure");
    try {
        outcome = runner(std::move(config), sender, cancel);
    } catch (const std::exception& error) {
        outcome = fail(std::string("unexpected internal failure: ") + error.what());
    } catch (...) {
    }

    // A send fails only once the window is gone; the event is dropped and nothing else changes.
    if (outcome) {
        (void)sender.send(RunResults { *outcome });
        (void)sender.send(StatusText { "Done" });
    } else if (outcome.error() == cancelled_text) {
        (void)sender.send(StatusText { std::string(cancelled_text) });
    } else {
        (void)sender.send(RunError { outcome.error() });
    }
    (void)sender.send(Finished {});
}

namespace {

bool is_white_space(char32_t c)
{
    constexpr std::array<char32_t, 25> listed { 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
        0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    for (char32_t w : listed)
        if (w == c) return true;
    return false;
}

// Decodes the code point that starts at `pos`, with its length; malformed bytes decode as
// themselves with length 1, which is never white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        value = lead & 0x07u;
    }
    if (length == 1 || pos + length > text.size()) return { lead < 0x80 ? value : char32_t { 0xFFFD }, 1 };
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0u) != 0x80u) return { char32_t { 0xFFFD }, 1 };
        value = (value << 6) | (next & 0x3Fu);
    }
    // An overlong form (a space spelt in two bytes, say) is malformed, not the character it spells.
    constexpr std::array<char32_t, 5> shortest { 0, 0, 0x80, 0x800, 0x10000 };
    if (value < shortest[length]) return { char32_t { 0xFFFD }, 1 };
    return { value, length };
}

} // namespace

std::string trim_white_space(std::string_view text)
{
    // Find every code point boundary once, then walk in from both ends.
    std::vector<std::pair<std::size_t, std::size_t>> points; // (offset, length)
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [value, length] = decode_at(text, pos);
        points.emplace_back(pos, is_white_space(value) ? length : 0);
        pos += length;
    }
    std::size_t first = 0;
    while (first < points.size() && points[first].second != 0)
        ++first;
    if (first == points.size()) return {};
    std::size_t last = points.size();
    while (last > first && points[last - 1].second != 0)
        --last;
    const std::size_t begin = points[first].first;
    const std::size_t end = last == points.size() ? text.size() : points[last].first;
    return std::string(text.substr(begin, end - begin));
}

} // namespace brisklane
