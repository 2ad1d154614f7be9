#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brisklane::server {

// A paced connection's arithmetic, for a pace of `bytes_per_second` (above 0) in either direction.
// The session owns the clock and the socket; these say how many bytes may go and when.

// The bytes a paced body may have moved `elapsed` after its pace began: the pace times the time,
// with no credit ahead, so that at no moment has the client seen more than the pace allows.
std::uint64_t pace_due_bytes(std::uint64_t bytes_per_second, std::chrono::steady_clock::duration elapsed);

// The bytes a paced body moves per wake-up.
std::uint64_t pace_chunk_bytes(std::uint64_t bytes_per_second);

// How long after its pace began a paced body has `total_bytes` due, rounded up: when it may go on.
std::chrono::steady_clock::duration pace_time_of(std::uint64_t bytes_per_second, std::uint64_t total_bytes);

// The receive buffer a paced connection asks for, given its round trip (0 when unknown).
std::size_t paced_receive_bytes(std::uint64_t bytes_per_second, std::chrono::microseconds round_trip);

// What a paced body does next: move at most `bytes` now, or wait until `bytes` of it in total are
// due.
struct PaceStep {
    enum class Kind { Go, Wait };
    Kind kind = Kind::Go;
    std::uint64_t bytes = 0;

    bool operator==(const PaceStep&) const = default;
};

// A paced download's next write, with `due_bytes` due by now, `sent_bytes` written and
// `left_bytes` still to write. The client can have read no more than we wrote, so a write that
// keeps to the pace keeps its reads to it.
PaceStep send_step(
    std::uint64_t due_bytes, std::uint64_t sent_bytes, std::uint64_t left_bytes, std::uint64_t chunk_bytes);

// A paced upload's next read, with `due_bytes` due by now, `received_bytes` read, `waiting_bytes`
// held unread in our buffer and the socket, and `unread_bytes` of the body not yet read when its
// length is known.
PaceStep read_step(std::uint64_t due_bytes, std::uint64_t received_bytes, std::uint64_t waiting_bytes,
    std::optional<std::uint64_t> unread_bytes, std::uint64_t chunk_bytes);

} // namespace brisklane::server
