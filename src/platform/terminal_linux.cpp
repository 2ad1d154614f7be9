/*
 * Asks isatty about the descriptor, so a redirected stream gives false.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace brisklane::platform {

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

} // namespace brisklane::platform
