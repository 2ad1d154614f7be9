#include "app/run_worker.hpp"

#include "app/run_defaults.hpp"

#include <exception>
#include <string>
#include <utility>

namespace brisklane {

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
        (void)sender.send(StatusText { std::string(done_text) });
    } else if (outcome.error() == cancelled_text) {
        (void)sender.send(StatusText { std::string(cancelled_text) });
    } else {
        (void)sender.send(RunError { outcome.error() });
    }
    (void)sender.send(Finished {});
}

} // namespace brisklane
