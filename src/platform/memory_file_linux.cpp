#include "platform/memory_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <utility>

namespace brisklane::platform {

namespace {

// An unnamed file in the temporary folder, which can never be given a name: -1 where the folder's
// file system has no such files. Where that system keeps a file's pages in large folios (ext4 and
// xfs do; tmpfs, and so a memfd, only where huge pages for shared memory were turned on), sendfile
// takes them from the page cache a folio at a time rather than a page at a time, and a body costs
// about a quarter less to send.
int open_unnamed_file()
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
    return open(folder, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
}

} // namespace

Result<MemoryFile> MemoryFile::create(const char* name, std::span<const std::byte> bytes)
{
    // A full or read-only disk costs nothing but the speed: the file lives in memory instead.
    if (const int handle = open_unnamed_file(); handle >= 0) {
        if (auto file = fill(handle, bytes)) return file;
    }
    const int handle = memfd_create(name, MFD_CLOEXEC);
    if (handle < 0) return fail(std::string("could not create the pattern file: ") + std::strerror(errno));
    return fill(handle, bytes);
}

Result<MemoryFile> MemoryFile::fill(int handle, std::span<const std::byte> bytes)
{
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
