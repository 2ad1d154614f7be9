#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brisklane::server {

// A paced client's arithmetic, for a pace of `bytes_per_second` (above 0) in either direction.
// The session owns the clock and the socket; these say how many bytes may go and when. The pace is
// a client's, shared by all its connections: each asks it for the bytes it moves next, and moves
// them once they are due.

// The bytes a paced body moves per wake-up.
std::uint64_t pace_chunk_bytes(std::uint64_t bytes_per_second);

// How long `total_bytes` take at the pace, rounded up, so that no wake comes before its bytes are
// due.
std::chrono::steady_clock::duration pace_time_of(std::uint64_t bytes_per_second, std::uint64_t total_bytes);

// The receive buffer a paced connection asks for, given its round trip (0 when unknown).
std::size_t paced_receive_bytes(std::uint64_t bytes_per_second, std::chrono::microseconds round_trip);

// When `bytes` asked of a client's pace at `now` are due, given the time up to which the bytes it
// granted before are due: after those, and never sooner than the pace from `now`. The time a
// client left the pace unused is no credit: its bytes are never ahead of the pace from the moment
// its connections began to ask, however many ask at once. That time is also the pace's new "due
// until".
std::chrono::steady_clock::time_point pace_grant_due(std::uint64_t bytes_per_second,
    std::chrono::steady_clock::time_point granted_until, std::chrono::steady_clock::time_point now,
    std::uint64_t bytes);

// The moment, at `now`, that a body asks its client's pace as of. One that goes on from its last
// grant, due at `last_due`, asks as of that moment: its own wake's lateness is no idle time, or a
// lone body would lose it at every step. No earlier than `step` before `now`, though: a body that
// waited longer on its client gets no credit for that.
std::chrono::steady_clock::time_point pace_ask_time(
    std::optional<std::chrono::steady_clock::time_point> last_due, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration step);

// One client's pace, shared by its connections, which may ask it on several threads at once.
class ClientPace {
public:
    // Grants `bytes` to one connection, asked at `now`: when they may go.
    std::chrono::steady_clock::time_point grant(
        std::uint64_t bytes_per_second, std::uint64_t bytes, std::chrono::steady_clock::time_point now);

    // The client's bodies moving at the pace. Each asks for its share of a wake's bytes, so that
    // all of them together are granted no more than a step ahead: a small request of the client
    // (a latency probe's) then waits behind a step, not behind a step for each of them.
    void begin_body() { ++m_bodies; }
    void end_body() { --m_bodies; }
    std::uint64_t bodies() const { return m_bodies.load(); }

private:
    std::atomic<std::uint64_t> m_bodies { 0 };
    // Lock-free: a grant is one compare-and-swap, where a mutex would make every connection of a
    // busy client wait on the others' wakes.
    std::atomic<std::chrono::steady_clock::rep> m_granted_until { 0 };
};

// What a paced body does next: move at most `bytes` now, or wait until `bytes` of it in total are
// due.
struct PaceStep {
    enum class Kind { Go, Wait };
    Kind kind = Kind::Go;
    std::uint64_t bytes = 0;

    bool operator==(const PaceStep&) const = default;
};

// A paced download's next write, with `due_bytes` granted to it and due by now, `sent_bytes` written and
// `left_bytes` still to write. The client can have read no more than we wrote, so a write that
// keeps to the pace keeps its reads to it.
PaceStep send_step(
    std::uint64_t due_bytes, std::uint64_t sent_bytes, std::uint64_t left_bytes, std::uint64_t chunk_bytes);

// A paced upload's next read, with `due_bytes` granted to it and due by now, `received_bytes` read,
// `waiting_bytes` held unread in our buffer and the socket, and `unread_bytes` of the body not yet read when
// its length is known.
PaceStep read_step(std::uint64_t due_bytes, std::uint64_t received_bytes, std::uint64_t waiting_bytes,
    std::optional<std::uint64_t> unread_bytes, std::uint64_t chunk_bytes);

} // namespace brisklane::server
