#pragma once

#include "base/time_span.hpp"

#include <cstdint>

namespace brisklane::engine {

// A loss holds back what each end counts first for a round trip, the acknowledgement point at the
// sender and the bytes in order at the receiver, while the rest arrives behind the hole. Counted
// so, an interval that ends within such a hole reads low and the next one high, by up to a round
// trip of data; so what arrived behind the hole counts as it arrives.

// What one upload connection counts: the bytes handed to the library less those its stack still
// holds, unsent or sent and not yet reported received.
[[nodiscard]] std::uint64_t upload_counted_bytes(std::uint64_t handed_bytes, std::uint64_t undelivered_bytes);

// What one download connection counts: the bytes read, and those that arrived behind a gap and
// wait there for its repair.
[[nodiscard]] std::uint64_t download_counted_bytes(std::uint64_t received_bytes, std::uint64_t held_bytes);

// Each interval's goodput, from the aggregate count read at the interval's end.
class IntervalGoodput {
public:
    explicit IntervalGoodput(Instant start)
        : m_at(start)
    {
    }

    // The goodput in Mbit/s from the last interval's end (or the start) to `now`, given the count
    // read at `now`.
    [[nodiscard]] double end_interval(std::uint64_t counted_bytes, Instant now);

private:
    std::uint64_t m_counted = 0;
    Instant m_at;
};

} // namespace brisklane::engine
