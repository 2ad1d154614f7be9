#include "platform/memory_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <utility>

namespace brisklane::platform {

Result<MemoryFile> MemoryFile::create(const char* name, std::span<const std::byte> bytes)
{
    const int handle = memfd_create(name, MFD_CLOEXEC);
    if (handle < 0) return fail(std::string("could not create the pattern file: ") + std::strerror(errno));
    MemoryFile file(handle);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(handle, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return fail(std::string("could not fill the pattern file: ") + std::strerror(errno));
        written += static_cast<std::size_t>(count);
    }
    if (bytes.empty()) return file;
    void* mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, handle, 0);
    if (mapped == MAP_FAILED)
        return fail(std::string("could not map the pattern file: ") + std::strerror(errno));
    file.m_bytes = { static_cast<const std::byte*>(mapped), bytes.size() };
    return file;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
    , m_bytes(std::exchange(other.m_bytes, {}))
{
}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept
{
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
        m_bytes = std::exchange(other.m_bytes, {});
    }
    return *this;
}

MemoryFile::~MemoryFile()
{
    release();
}

void MemoryFile::release()
{
    // The mapping is read-only and its pages are the file's own, so it is given back as it is.
    if (!m_bytes.empty()) munmap(const_cast<std::byte*>(m_bytes.data()), m_bytes.size());
    if (m_handle >= 0) close(m_handle);
}

FileSend send_file_part(NativeSocket socket, const MemoryFile& file, std::uint64_t offset, std::size_t count)
{
    for (;;) {
        auto position = static_cast<off_t>(offset);
        const ssize_t sent = sendfile(socket, file.handle(), &position, count);
        if (sent > 0) {
            const auto bytes = static_cast<std::size_t>(sent);
            return { SendState::Sent, bytes, bytes < count };
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return { SendState::Busy, 0 };
        return { SendState::Closed, 0 };
    }
}

} // namespace brisklane::platform
