#include "engine/run/upload_phase.hpp"

#include <utility>

namespace brisklane::engine {

RequestOutcome upload_request(UploadPhase& phase, std::uint64_t size, Instant deadline)
{
    const Instant slot_started = Clock::now();
    auto counter = std::make_shared<ByteCounter>(0);
    const RequestForm form = [&phase, &counter, size, deadline] {
        // Every attempt sends the body from its start, so the count starts again with it.
        counter->store(0);
        Request request;
        request.method = Method::Post;
        request.url = phase.upload_url;
        request.headers.emplace_back("content-type", "application/octet-stream");
        request.body
            = std::make_unique<PatternBodyReader>(phase.payload, size, phase.cancel, counter, deadline);
        request.body_size = size;
        request.timed = true;
        return request;
    };
    auto attempt = send_with_backoff(phase.client, "Upload", form, deadline, phase.cancel);
    if (attempt) {
        // The body has gone out once the head is back; whatever the answer's own body does no
        // longer changes what was sent.
        read_whole_body(std::move(attempt->response));
        phase.meter.bytes += size;
        return RequestCompleted { size, attempt->time_to_head };
    }
    if (attempt.error() == phase_duration_reached_text) {
        // The budget ran out mid-body: the part that got out is real traffic and a fair sample.
        // Counting it by what the peer acknowledged keeps bytes still queued in this machine's
        // buffers out of a sample that would otherwise beat the link.
        const std::uint64_t sent = counter->load();
        phase.meter.bytes += sent;
        if (sent > 0) phase.meter.record_request(sent, Clock::now() - slot_started, size);
    }
    return RequestFailed { std::move(attempt).error() };
}

Result<> run_upload_phase(UploadPhase& phase, std::span<const SizeStep> schedule)
{
    return run_phase(
        phase.meter, schedule,
        [&phase](std::uint64_t size, Instant deadline) { return upload_request(phase, size, deadline); },
        true);
}

} // namespace brisklane::engine
