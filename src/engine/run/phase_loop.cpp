#include "engine/run/phase_loop.hpp"

namespace brisklane::engine {

Result<> run_phase(
    PhaseMeter& meter, std::span<const SizeStep> schedule, const RequestRoutine& request, bool report_each)
{
    const Instant deadline = meter.deadline();
    bool over = false;
    for (const SizeStep& step : schedule) {
        bool slow = false;
        for (std::uint64_t i = 0; i < step.requests; ++i) {
            if (meter.budget_spent(Clock::now())) {
                over = true;
                break;
            }
            auto outcome = request(step.size, deadline);
            if (auto* failed = std::get_if<RequestFailed>(&outcome)) {
                if (failed->text == cancelled_text) return fail(std::move(failed->text));
                // Once the phase has a sample, a failing request only cuts it short: what was
                // measured still stands. Before that there is nothing to report but the failure.
                if (failed->text != phase_duration_reached_text && meter.samples.empty())
                    return fail(std::move(failed->text));
                over = true;
                break;
            }
            const auto& done = std::get<RequestCompleted>(outcome);
            meter.record_request(done.moved, done.request_time, step.size);
            if (done.request_time >= slow_request_time) slow = true;
            if (report_each) meter.report(false);
        }
        if (over || slow) break;
    }
    meter.report(true);
    return {};
}

} // namespace brisklane::engine
