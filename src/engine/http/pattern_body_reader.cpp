/*
 * Produces upload bodies by reading one shared random block in a circle. Each pull checks for a
 * stop, copies one slice at the running offset, then moves the offset, the remainder and the
 * shared counter together. If the request is cut, the counter can be lowered afterwards.
 */
#include "engine/http/pattern_body_reader.hpp"

#include "engine/http/random.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>

namespace brisklane::engine {

std::shared_ptr<const UploadPayload> make_upload_payload()
{
    auto payload = std::make_shared<UploadPayload>(upload_payload_bytes);
    fill_random(*payload);
    return payload;
}

std::size_t copy_payload_slice(
    const UploadPayload& payload, std::uint64_t offset, std::span<std::byte> buffer)
{
    assert(!payload.empty());
    // With the 1,048,576-byte block, offset 1,048,570 and room for 100 bytes yield 6; the next
    // call starts again at 0.
    const auto at = static_cast<std::size_t>(offset % payload.size());
    const std::size_t count = std::min(buffer.size(), payload.size() - at);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), count, buffer.begin());
    return count;
}

PatternBodyReader::PatternBodyReader(std::shared_ptr<const UploadPayload> pattern, std::uint64_t size,
    CancelFlag cancel, std::shared_ptr<ByteCounter> counter, Instant deadline)
    : m_pattern(std::move(pattern))
    , m_left(size)
    , m_cancel(std::move(cancel))
    , m_counter(std::move(counter))
    , m_deadline(deadline)
{
    assert(m_pattern && !m_pattern->empty());
    assert(m_counter);
}

Result<std::size_t> PatternBodyReader::pull(std::span<std::byte> buffer)
{
    if (m_cancel.is_set()) return fail(std::string(cancelled_text));
    // Tested before the deadline, so a body already handed out in full still ends normally when
    // the time is up.
    if (m_left == 0) return std::size_t { 0 };
    if (Clock::now() >= m_deadline) return fail(std::string(phase_duration_reached_text));

    const auto room = static_cast<std::size_t>(
        std::min({ std::uint64_t { buffer.size() }, m_left, std::uint64_t { max_pull } }));
    const std::size_t count = copy_payload_slice(*m_pattern, m_offset, buffer.first(room));
    m_offset += count;
    m_left -= count;
    m_counter->fetch_add(count);
    return count;
}

void PatternBodyReader::cut_short(std::uint64_t acknowledged_bytes)
{
    // Overwrites the count with the acknowledged figure, capped at what this reader handed out.
    m_counter->store(std::min(acknowledged_bytes, m_offset));
}

} // namespace brisklane::engine
