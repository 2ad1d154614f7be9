#pragma once

#include <cstdint>

namespace brisklane::platform {

// A connected socket as the system names it: a descriptor on POSIX systems, a SOCKET (a pointer-
// sized handle) on Windows. libcurl and Asio hand these out under their own names.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

} // namespace brisklane::platform
