#include "shell/window_icon.hpp"

#include "shell/icon_files.hpp"

#include <GLFW/glfw3.h>

#include <array>
#include <memory>
#include <span>
#include <stb_image.h>
#include <vector>

namespace brisklane::shell {

namespace {

struct StbImageDeleter {
    void operator()(unsigned char* pixels) const noexcept { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<unsigned char, StbImageDeleter>;

constexpr int rgba_channels = 4;

} // namespace

void set_window_icon(GLFWwindow& window)
{
    const std::array files { icon_16_png(), icon_32_png(), icon_48_png(), icon_64_png(), icon_128_png() };
    std::vector<StbPixels> pixels;
    std::vector<GLFWimage> images;
    for (const auto file : files) {
        int width = 0;
        int height = 0;
        int channels_in_file = 0;
        StbPixels decoded { stbi_load_from_memory(
            file.data(), static_cast<int>(file.size()), &width, &height, &channels_in_file, rgba_channels) };
        if (!decoded) continue;
        images.push_back(GLFWimage { width, height, decoded.get() });
        pixels.push_back(std::move(decoded));
    }
    if (images.empty()) return;
    glfwSetWindowIcon(&window, static_cast<int>(images.size()), images.data());
    // Wayland reports that it takes no icon from a window. That is no failure, and the error must
    // not turn up in the description of a later, real one.
    glfwGetError(nullptr);
}

} // namespace brisklane::shell
