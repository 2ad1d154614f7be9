#include "engine/http_client.hpp"
#include "shell/renderer.hpp"
#include "shell/window_shell.hpp"

#include <cstdio>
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
    if (run_window(RendererKind::Vulkan)) return 0;
    auto second = run_window(RendererKind::OpenGl);
    if (second) return 0;
    return report_failure(second.error());
}
