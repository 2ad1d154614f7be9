#include "platform/os_random.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace brisklane::platform {

void fill_os_random(std::span<std::byte> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The kernel's generator does not fail once seeded; carrying on with predictable
            // bytes would be worse than stopping.
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

} // namespace brisklane::platform
