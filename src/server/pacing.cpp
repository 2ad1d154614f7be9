#include "server/pacing.hpp"

#include <algorithm>
#include <limits>

namespace brisklane::server {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// A paced connection wakes to move its bytes at most this often, and moves at least one full
// Ethernet segment each time: a wake costs the same for a few bytes as for a segment, and
// hundreds of slow connections each waking every step would keep a processor busy for next to
// nothing. At a pace too slow to fill a segment in the longest step, it moves what that step
// allows, so that a client that reports four times a second still sees its body move.
constexpr auto min_pace_step = 10ms;
constexpr auto max_pace_step = 250ms;
constexpr double pace_segment_bytes = 1448;
// The bounds of a paced connection's receive buffer. Below 64 KiB the window opens too seldom over
// loopback, whose segments are that large, and an upload stalls; the top is far above what any
// system grants.
constexpr std::size_t min_receive_bytes = 64 * 1024;
constexpr std::size_t max_receive_bytes = 256 * 1024 * 1024;

} // namespace

std::uint64_t pace_chunk_bytes(std::uint64_t bytes_per_second)
{
    const double rate = static_cast<double>(bytes_per_second);
    const double step_secs = std::clamp(
        pace_segment_bytes / rate, Seconds(min_pace_step).count(), Seconds(max_pace_step).count());
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate * step_secs));
}

std::chrono::steady_clock::duration pace_time_of(std::uint64_t bytes_per_second, std::uint64_t total_bytes)
{
    const double rate = static_cast<double>(bytes_per_second);
    return std::chrono::ceil<std::chrono::steady_clock::duration>(
        Seconds(static_cast<double>(total_bytes) / rate));
}

// The client counts an upload byte as sent once our kernel acknowledges it, which the kernel does
// for as much as the receive window holds, read or not, and it widens that window for a reader as
// it sees fit, at times far ahead of our reads. A fixed buffer of one wake-up's bytes, plus what
// the path holds, keeps the client's count close to the pace and the path full. The system may cap
// what it grants (on Linux net.core.rmem_max, about 200 KiB by default), which holds a long path
// at a high pace below it.
std::size_t paced_receive_bytes(std::uint64_t bytes_per_second, std::chrono::microseconds round_trip)
{
    const double rate = static_cast<double>(bytes_per_second);
    const double wanted
        = static_cast<double>(pace_chunk_bytes(bytes_per_second)) + rate * Seconds(round_trip).count();
    return std::clamp(static_cast<std::size_t>(wanted), min_receive_bytes, max_receive_bytes);
}

std::chrono::steady_clock::time_point pace_grant_due(std::uint64_t bytes_per_second,
    std::chrono::steady_clock::time_point granted_until, std::chrono::steady_clock::time_point now,
    std::uint64_t bytes)
{
    return std::max(granted_until, now) + pace_time_of(bytes_per_second, bytes);
}

std::chrono::steady_clock::time_point pace_ask_time(
    std::optional<std::chrono::steady_clock::time_point> last_due, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration step)
{
    if (!last_due) return now;
    return std::min(now, std::max(*last_due, now - step));
}

std::chrono::steady_clock::time_point ClientPace::grant(
    std::uint64_t bytes_per_second, std::uint64_t bytes, std::chrono::steady_clock::time_point now)
{
    using Clock = std::chrono::steady_clock;
    auto until = m_granted_until.load();
    Clock::time_point due;
    do {
        due = pace_grant_due(bytes_per_second, Clock::time_point(Clock::duration(until)), now, bytes);
    } while (!m_granted_until.compare_exchange_weak(until, due.time_since_epoch().count()));
    return due;
}

PaceStep send_step(
    std::uint64_t due_bytes, std::uint64_t sent_bytes, std::uint64_t left_bytes, std::uint64_t chunk_bytes)
{
    const auto wanted = sent_bytes + std::min(chunk_bytes, left_bytes);
    if (due_bytes < wanted) return { PaceStep::Kind::Wait, wanted };
    return { PaceStep::Kind::Go, due_bytes - sent_bytes };
}

// Each byte read makes room that the client fills at once, and the client counts as sent what our
// kernel has acknowledged: the bytes waiting in our buffer and in the socket count as already
// moved, so that the client's own count is what keeps to the pace.
PaceStep read_step(std::uint64_t due_bytes, std::uint64_t received_bytes, std::uint64_t waiting_bytes,
    std::optional<std::uint64_t> unread_bytes, std::uint64_t chunk_bytes)
{
    // Once the whole body is here, reading it lets no more in.
    if (unread_bytes && *unread_bytes <= waiting_bytes)
        return { PaceStep::Kind::Go, std::numeric_limits<std::uint64_t>::max() };
    const auto arrived = received_bytes + waiting_bytes;
    const auto wanted = std::min(chunk_bytes, unread_bytes ? *unread_bytes - waiting_bytes : chunk_bytes);
    if (due_bytes < arrived + wanted) return { PaceStep::Kind::Wait, arrived + wanted };
    return { PaceStep::Kind::Go, due_bytes - arrived };
}

} // namespace brisklane::server
