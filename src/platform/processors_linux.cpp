/*
 * Counts the processors in the calling thread's affinity mask, falling back to 1 when the query
 * fails.
 */
#include "platform/processors.hpp"

#include <algorithm>
#include <sched.h>

namespace brisklane::platform {

unsigned usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

} // namespace brisklane::platform
