#pragma once

#include "base/result.hpp"
#include "platform/native_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace brisklane::platform {

// A file whose pages the kernel holds in memory and that no other program can open, so that a
// server sends from the kernel's own pages without copying each body through a buffer of its own.
// Move-only.
class MemoryFile {
public:
    // A file that holds `bytes`; `name` shows only in the system's own listings.
    static Result<MemoryFile> create(const char* name, std::span<const std::byte> bytes);

    MemoryFile(MemoryFile&& other) noexcept;
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    [[nodiscard]] int handle() const { return m_handle; }

    // The file's bytes, mapped from the same pages, for a sender that must copy them anyway (as
    // TLS does, to encrypt them): no second copy is kept per reader.
    [[nodiscard]] std::span<const std::byte> bytes() const { return m_bytes; }

private:
    explicit MemoryFile(int handle)
        : m_handle(handle)
    {
    }

    // Writes `bytes` into the empty file `handle`, which it owns from then on, and maps them.
    static Result<MemoryFile> fill(int handle, std::span<const std::byte> bytes);

    void release();

    int m_handle = -1;
    std::span<const std::byte> m_bytes;
};

enum class SendState {
    Sent, // some bytes went out; `bytes` says how many
    Busy, // the socket takes nothing now: wait until it is writable
    Closed, // the peer is gone
};

struct FileSend {
    SendState state = SendState::Closed;
    std::size_t bytes = 0;
    // Sent, but less than offered because the socket filled: it reports itself writable once it
    // has room again, so a sender may wait for that at once instead of asking again to hear Busy.
    bool filled = false;
};

// Sends up to `count` bytes of `file`, from `offset` on, into a non-blocking connected socket.
[[nodiscard]] FileSend send_file_part(
    NativeSocket socket, const MemoryFile& file, std::uint64_t offset, std::size_t count);

} // namespace brisklane::platform
