#pragma once

#include "base/time_span.hpp"

#include <algorithm>
#include <cstdint>

namespace brisklane::engine {

// A load connection counts what crossed the link, whichever end sends. A loss holds back what each
// end counts first for a round trip, the acknowledgement point at the sender and the bytes in order
// at the receiver, while the rest arrives behind the hole. Counted so, an interval that ends within
// such a hole reads low and the next one high, by up to a round trip of data; so what arrived
// behind the hole counts as it arrives.

// What one upload connection counts: the bytes handed to the library less those its stack still
// holds, unsent or sent and not yet reported received.
[[nodiscard]] std::uint64_t upload_counted_bytes(std::uint64_t handed_bytes, std::uint64_t undelivered_bytes);

// What one download connection counts: the bytes read, and those that arrived behind a gap and
// wait there for its repair.
[[nodiscard]] std::uint64_t download_counted_bytes(std::uint64_t received_bytes, std::uint64_t held_bytes);

// A count read afresh can go down from one look to the next: a TCP_INFO read that fails leaves an
// upload connection's undelivered bytes unknown, so for that look all it was handed counts; a
// receiver may renege on data it had reported by SACK; a held-bytes estimate that ran high drops
// back when the gap fills. Taken as a difference of unsigned counts, such a dip wraps around to some
// 1e14 Mbit/s and spoils four moving averages. Reading an interval whose count went down as zero
// is not enough: once the count recovers, the next interval counts again the bytes the high read
// had already counted, and the intervals add up to more than ever crossed. So a count is kept at
// the highest read so far: bytes once counted never count again, a read that ran high only moves
// bytes into an earlier interval, and the intervals add up to the highest count and no more. Each
// connection keeps its own highest, so that one connection's dip does not hide what the others
// moved meanwhile.
class ConnectionCount {
public:
    // Takes a fresh read; returns the count, the highest read so far.
    std::uint64_t read(std::uint64_t fresh_bytes)
    {
        m_bytes = std::max(m_bytes, fresh_bytes);
        return m_bytes;
    }

private:
    std::uint64_t m_bytes = 0;
};

// Each interval's goodput, from the aggregate count read at the interval's end.
class IntervalGoodput {
public:
    explicit IntervalGoodput(Instant start)
        : m_at(start)
    {
    }

    // The goodput in Mbit/s from the last interval's end (or the start) to `now`, given the count
    // read at `now`; a count lower than the highest so far moved nothing.
    [[nodiscard]] double end_interval(std::uint64_t counted_bytes, Instant now);

private:
    std::uint64_t m_counted = 0;
    Instant m_at;
};

} // namespace brisklane::engine
