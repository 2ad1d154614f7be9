#include "app/run_worker.hpp"

#include "app/run_defaults.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace brisklane {

namespace {

// Exceptions must not cross the thread's edge: one would end the process. Each is reported as
// the failure of the part that threw it instead.
template<class Outcome, class Part>
Outcome guarded(Part&& part)
{
    try {
        return std::forward<Part>(part)();
    } catch (const std::exception& error) {
        return fail(std::string("unexpected internal failure: ") + error.what());
    } catch (...) {
    }
    return fail("unexpected internal failure");
}

// A send fails only once the front end is gone; the event is dropped and nothing else changes.
void send_closing_events(const EventSender& sender, const Result<>& ended)
{
    if (ended)
        (void)sender.send(StatusText { std::string(done_text) });
    else if (ended.error() == cancelled_text)
        (void)sender.send(StatusText { std::string(cancelled_text) });
    else
        (void)sender.send(RunError { ended.error() });
    (void)sender.send(Finished {});
}

} // namespace

void run_worker(EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner)
{
    run_worker_with_stage(std::move(sender), std::move(config), std::move(cancel), std::move(runner), {});
}

void run_worker_with_stage(
    EventSender sender, TestConfig config, CancelFlag cancel, TestRunner runner, StageRunner stage)
{
    std::optional<TestConfig> stage_config;
    if (config.responsiveness && stage) stage_config = config;
    const Result<TestResults> outcome
        = guarded<Result<TestResults>>([&] { return runner(std::move(config), sender, cancel); });

    Result<> ended;
    if (outcome) {
        (void)sender.send(RunResults { *outcome });
        if (stage_config) ended = guarded<Result<>>([&] { return stage(*stage_config, sender, cancel); });
    } else {
        ended = fail(outcome.error());
    }
    send_closing_events(sender, ended);
}

void run_stage_worker(EventSender sender, TestConfig config, CancelFlag cancel, StageRunner stage)
{
    const Result<> ended = guarded<Result<>>([&] { return stage(config, sender, cancel); });
    send_closing_events(sender, ended);
}

} // namespace brisklane
