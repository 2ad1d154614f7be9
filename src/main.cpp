#include "engine/http/http_client.hpp"
#include "shell/renderer.hpp"
#include "shell/window_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int report_failure(const std::string& description)
{
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    return 1;
}

} // namespace

int main()
{
    using brisklane::shell::RendererKind;
    using brisklane::shell::run_window;

    // libcurl's global state must exist before the first worker thread starts.
    const brisklane::engine::CurlGlobal curl;
    if (!curl.ok()) return report_failure("the HTTP library could not be initialised");

    // A failure of the Vulkan attempt, early or late, is dropped: OpenGL gets its turn.
    auto closed = run_window(RendererKind::Vulkan);
    if (!closed) closed = run_window(RendererKind::OpenGl);
    if (!closed) return report_failure(closed.error());
    // The stopped run's worker may still be finishing inside libcurl or OpenSSL (its thread's own
    // OpenSSL clean-up runs as the thread ends): leave without the exit-time clean-up that would
    // free their state beside it. Nothing of ours is buffered.
    if (closed->run_was_going) std::_Exit(0);
    return 0;
}
