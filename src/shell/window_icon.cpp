#include "shell/window_icon.hpp"

#include "ui/embed.hpp"

#include <GLFW/glfw3.h>

#include <array>
#include <memory>
#include <span>
#include <stb_image.h>
#include <vector>

// The build renders the icon to these PNG sizes and passes their paths.
BRISKLANE_EMBED(brisklane_icon_16, BRISKLANE_ICON_16_FILE);
BRISKLANE_EMBED(brisklane_icon_32, BRISKLANE_ICON_32_FILE);
BRISKLANE_EMBED(brisklane_icon_48, BRISKLANE_ICON_48_FILE);
BRISKLANE_EMBED(brisklane_icon_64, BRISKLANE_ICON_64_FILE);
BRISKLANE_EMBED(brisklane_icon_128, BRISKLANE_ICON_128_FILE);
BRISKLANE_EMBEDDED(brisklane_icon_16)
BRISKLANE_EMBEDDED(brisklane_icon_32)
BRISKLANE_EMBEDDED(brisklane_icon_48)
BRISKLANE_EMBEDDED(brisklane_icon_64)
BRISKLANE_EMBEDDED(brisklane_icon_128)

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
    const std::array<std::span<const unsigned char>, 5> files { {
        { brisklane_icon_16_begin, brisklane_icon_16_end },
        { brisklane_icon_32_begin, brisklane_icon_32_end },
        { brisklane_icon_48_begin, brisklane_icon_48_end },
        { brisklane_icon_64_begin, brisklane_icon_64_end },
        { brisklane_icon_128_begin, brisklane_icon_128_end },
    } };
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
