#include "platform/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisklane::platform {

Result<std::string> read_regular_file(const std::string& path, std::size_t most_bytes)
{
    // Without O_NONBLOCK, opening a FIFO to read waits for a writer.
    const int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (handle < 0) return fail(std::strerror(errno));
    struct stat status { };
    std::string problem;
    if (fstat(handle, &status) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = "not a regular file";
    else if (static_cast<std::size_t>(status.st_size) > most_bytes)
        problem = "larger than " + std::to_string(most_bytes) + " bytes";
    std::string bytes;
    if (problem.empty()) bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (problem.empty() && got < bytes.size()) {
        const auto count = read(handle, bytes.data() + got, bytes.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) problem = std::strerror(errno);
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    close(handle);
    if (!problem.empty()) return fail(problem);
    // A file that shrank while it was read is taken as it was found.
    bytes.resize(got);
    return bytes;
}

} // namespace brisklane::platform
