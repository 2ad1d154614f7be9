#include "engine/http/pattern_body_reader.hpp"

#include "engine/http/random.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace brisklane::engine {

std::shared_ptr<const UploadPayload> make_upload_payload()
{
    auto payload = std::make_shared<UploadPayload>(upload_payload_bytes);
    fill_random(*payload);
    return payload;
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
    if (m_left == 0) return std::size_t { 0 };
    if (Clock::now() >= m_deadline) return fail(std::string(phase_duration_reached_text));

    const std::uint64_t length = m_pattern->size();
    const std::uint64_t position = m_offset % length;
    const std::uint64_t count = std::min(
        { std::uint64_t { buffer.size() }, length - position, m_left, std::uint64_t { max_pull } });
    std::memcpy(buffer.data(), m_pattern->data() + position, static_cast<std::size_t>(count));
    m_offset += count;
    m_left -= count;
    m_counter->fetch_add(count);
    return static_cast<std::size_t>(count);
}

void PatternBodyReader::cut_short(std::uint64_t acknowledged_bytes)
{
    m_counter->store(std::min(acknowledged_bytes, m_offset));
}

} // namespace brisklane::engine
