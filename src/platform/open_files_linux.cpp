/*
 * Reads the soft RLIMIT_NOFILE; a failed query and an unlimited setting both give the 32-bit
 * maximum, 4294967295.
 */
#include "platform/open_files.hpp"

#include <limits>
#include <sys/resource.h>

namespace brisklane::platform {

std::uint64_t open_file_limit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint32_t>::max();
    return limit.rlim_cur;
}

} // namespace brisklane::platform
