#include "engine/rpm/held_bytes.hpp"

namespace brisklane::engine {

void HeldBytes::observe(const platform::ArrivalCounts& counts)
{
    const auto arrived = static_cast<std::int64_t>(counts.segments * counts.segment_size);
    const std::int64_t excess = arrived - static_cast<std::int64_t>(counts.in_order_bytes);
    const auto last = m_last;
    m_last = counts;
    // A first look, or counts that went back (the transfer is on a new connection): nothing known
    // to be held.
    if (!last || counts.segments < last->segments || counts.in_order_bytes < last->in_order_bytes) {
        m_excess = excess;
        m_held = 0;
        return;
    }
    // A new segment size restates every segment so far; what was held stays as it was.
    if (counts.segment_size != last->segment_size) {
        m_excess = excess - static_cast<std::int64_t>(m_held);
        return;
    }
    if (counts.segments == last->segments) return;
    // Segments that all arrived in order, releasing nothing that waited: whatever they fell short
    // of the full size (short or duplicated ones) is no data held. A repair that fills one gap of
    // several, or one segment of a longer gap, falls short by nothing and changes nothing here.
    const auto shortfall = static_cast<std::int64_t>((counts.segments - last->segments) * counts.segment_size)
        - static_cast<std::int64_t>(counts.in_order_bytes - last->in_order_bytes);
    if (counts.out_of_order_segments == last->out_of_order_segments && shortfall >= 0) m_excess += shortfall;
    m_held = excess > m_excess ? static_cast<std::uint64_t>(excess - m_excess) : 0;
}

} // namespace brisklane::engine
