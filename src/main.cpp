#include "shell/renderer.hpp"
#include "shell/window_shell.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

// libcurl's global state, set up before any thread exists and torn down after the window closed.
class CurlGlobal {
public:
    CurlGlobal()
        : m_code(curl_global_init(CURL_GLOBAL_DEFAULT))
    {
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    ~CurlGlobal()
    {
        if (m_code == CURLE_OK) curl_global_cleanup();
    }

    [[nodiscard]] CURLcode code() const { return m_code; }

private:
    CURLcode m_code;
};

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

    const CurlGlobal curl;
    if (curl.code() != CURLE_OK)
        return report_failure(
            std::string { "could not initialise libcurl: " } + curl_easy_strerror(curl.code()));

    // A failure of the Vulkan attempt, early or late, is dropped: OpenGL gets its turn.
    if (run_window(RendererKind::Vulkan)) return 0;
    auto second = run_window(RendererKind::OpenGl);
    if (second) return 0;
    return report_failure(second.error());
}
