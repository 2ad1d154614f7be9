#pragma once

#include "base/cancel_flag.hpp"
#include "base/time_span.hpp"
#include "engine/http/http_client.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brisklane::engine {

// Every upload body is served from one block of random bytes, repeated from its start when the
// body is longer; it is generated once per upload phase and never copied per request.
inline constexpr std::size_t upload_payload_bytes = 1'048'576;
using UploadPayload = std::vector<std::byte>;

// A fresh 1 MiB block from the operating system's cryptographically strong generator, so that
// no compressing middlebox can shrink the bodies.
[[nodiscard]] std::shared_ptr<const UploadPayload> make_upload_payload();

// Copies into `buffer` the bytes from `offset` on of the payload repeated end to end, never across
// the payload's end, so that every slice is one piece of memory; returns how many it copied.
[[nodiscard]] std::size_t copy_payload_slice(
    const UploadPayload& payload, std::uint64_t offset, std::span<std::byte> buffer);

// Bytes of one upload slot's body that count: those handed out, or, once the deadline has cut the
// body and the client could tell, those the peer had acknowledged. Shared between the slot and the
// reader the client owns, which may pull from a thread of its own.
using ByteCounter = std::atomic<std::uint64_t>;

// The body of one upload request: `size` bytes served in slices of the shared payload. It checks
// the cancel flag and the phase deadline on every pull, so a body can be cut off mid-way, and it
// counts what it handed out so that a cut-off request still counts. On a slow uplink most of what
// was handed out is still in the sender's buffers at the cut; where the client can tell, the count
// is then brought down to what the peer acknowledged.
class PatternBodyReader final : public BodySource {
public:
    // The largest slice one pull hands out, whatever room the client offers.
    static constexpr std::size_t max_pull = 65'536;

    PatternBodyReader(std::shared_ptr<const UploadPayload> pattern, std::uint64_t size, CancelFlag cancel,
        std::shared_ptr<ByteCounter> counter, Instant deadline);

    // Never more than 64 KiB, never across the payload's end; 0 once the body is complete.
    Result<std::size_t> pull(std::span<std::byte> buffer) override;
    void cut_short(std::uint64_t acknowledged_bytes) override;

private:
    std::shared_ptr<const UploadPayload> m_pattern;
    std::uint64_t m_offset = 0;
    std::uint64_t m_left = 0;
    CancelFlag m_cancel;
    std::shared_ptr<ByteCounter> m_counter;
    Instant m_deadline;
};

} // namespace brisklane::engine
