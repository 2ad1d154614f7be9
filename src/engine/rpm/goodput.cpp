#include "engine/rpm/goodput.hpp"

#include <algorithm>

namespace brisklane::engine {

std::uint64_t upload_counted_bytes(std::uint64_t handed_bytes, std::uint64_t undelivered_bytes)
{
    return handed_bytes - std::min(undelivered_bytes, handed_bytes);
}

std::uint64_t download_counted_bytes(std::uint64_t received_bytes, std::uint64_t held_bytes)
{
    return received_bytes + held_bytes;
}

double IntervalGoodput::end_interval(std::uint64_t counted_bytes, Instant now)
{
    // The loop notices an interval's end a little late; the bytes are counted up to now, so the
    // time is too, or each interval would read low by its lateness.
    const double seconds = span_seconds(now - m_at);
    const std::uint64_t counted = std::max(m_counted, counted_bytes);
    const double mbps = static_cast<double>(counted - m_counted) * 8.0 / 1e6 / seconds;
    m_counted = counted;
    m_at = now;
    return mbps;
}

} // namespace brisklane::engine
