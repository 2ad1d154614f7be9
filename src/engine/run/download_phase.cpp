#include "engine/run/download_phase.hpp"

#include "engine/run/request_url.hpp"
#include "engine/run/server_timing.hpp"

#include <algorithm>
#include <utility>

namespace brisklane::engine {

DownloadPhase::DownloadPhase(HttpClient& client_, std::string download_url_, bool size_in_url_,
    const CancelFlag& cancel_, PhaseMeter& meter_)
    : client(client_)
    , download_url(std::move(download_url_))
    , size_in_url(size_in_url_)
    , cancel(cancel_)
    , meter(meter_)
    , buffer(max_body_read)
{
}

RequestOutcome download_request(DownloadPhase& phase, std::uint64_t size, Instant deadline)
{
    // One URL, and so one cache-buster, for every attempt of this slot.
    const std::string url = build_request_url(phase.download_url, size);
    const bool ranged = !phase.size_in_url && size > 0;
    const RequestForm form = [&url, ranged, size] {
        Request request;
        request.method = Method::Get;
        request.url = url;
        if (ranged) request.headers.emplace_back("range", "bytes=0-" + std::to_string(size - 1));
        request.timed = true;
        return request;
    };
    auto attempt = send_with_backoff(phase.client, "Download", form, deadline, phase.cancel);
    if (!attempt) return RequestFailed { std::move(attempt).error() };

    // Time the server says it spent before answering is not the network's; a server that claims
    // more than the whole wait leaves no overhead rather than a negative one.
    const Span processing = server_processing_time(attempt->response).value_or(Span::zero());
    const Span overhead = std::max(attempt->time_to_head - processing, Span::zero());

    const Instant body_started = Clock::now();
    const BodyBuffer buffer(phase.buffer.data(), max_body_read);
    std::uint64_t got = 0;
    while (got < size) {
        if (phase.meter.budget_spent(Clock::now())) break;
        if (phase.cancel.is_set()) return RequestFailed { std::string(cancelled_text) };
        const auto largest = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, max_body_read));
        auto read = read_body_chunk(attempt->response, buffer, largest);
        if (!read) {
            // The request's timeout is the time left to the phase deadline, so a slow body runs
            // into it while a read waits. That is the budget running out, not a broken
            // transfer: what arrived counts, exactly as when the budget check above stops it.
            if (read.error() != cancelled_text && Clock::now() >= deadline) break;
            return RequestFailed { std::move(read).error() };
        }
        if (*read == 0) break;
        got += *read;
        phase.meter.bytes += *read;
        const Span body_time = Clock::now() - body_started;
        const double current_mbps = body_time > Span::zero() ? megabits_per_second(got, body_time) : 0.0;
        phase.meter.report(false, current_mbps);
    }
    const Span request_time = overhead + (Clock::now() - body_started);
    // The response goes with `attempt`, unread past `size`: an endless body costs nothing more.
    return RequestCompleted { got, request_time };
}

Result<> run_download_phase(DownloadPhase& phase, std::span<const SizeStep> schedule)
{
    return run_phase(
        phase.meter, schedule,
        [&phase](std::uint64_t size, Instant deadline) { return download_request(phase, size, deadline); },
        false);
}

} // namespace brisklane::engine
