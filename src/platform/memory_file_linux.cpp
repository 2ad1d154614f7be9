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
    return file;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept
{
    if (this != &other) {
        if (m_handle >= 0) close(m_handle);
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

MemoryFile::~MemoryFile()
{
    if (m_handle >= 0) close(m_handle);
}

FileSend send_file_part(NativeSocket socket, const MemoryFile& file, std::uint64_t offset, std::size_t count)
{
    for (;;) {
        auto position = static_cast<off_t>(offset);
        const ssize_t sent = sendfile(socket, file.handle(), &position, count);
        if (sent > 0) return { SendState::Sent, static_cast<std::size_t>(sent) };
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return { SendState::Busy, 0 };
        return { SendState::Closed, 0 };
    }
}

} // namespace brisklane::platform
