/*
 * Fills a VulkanFunctions table through GLFW in two steps and words VkResult codes for error
 * messages. load_global_functions comes first, because the vkCreateInstance it finds is needed to
 * make the instance that load_instance_functions takes. Each reports the first function it cannot
 * find.
 */
#include "shell/vulkan_functions.hpp"

#include <GLFW/glfw3.h>

#include <string>

namespace brisklane::shell {

namespace {

// `Function` is deduced from the table's field, so the cast takes the type declared there. A
// failed look-up leaves the field null.
template<class Function>
Result<> look_up(Function& function, VkInstance instance, const char* name)
{
    // GLFW hands out untyped entry points; the Vulkan ABI guarantees each one has the type its name
    // promises.
    function = reinterpret_cast<Function>(glfwGetInstanceProcAddress(instance, name));
    if (function == nullptr) return fail(std::string { "the Vulkan function " } + name + " is missing");
    return {};
}

} // namespace

Result<> load_global_functions(VulkanFunctions& vk)
{
    if (glfwVulkanSupported() != GLFW_TRUE) return fail("no Vulkan loader or driver was found");
    // Without an instance only global functions such as this one can be looked up, hence the null
    // handle.
    return look_up(vk.vkCreateInstance, VK_NULL_HANDLE, "vkCreateInstance");
}

Result<> load_instance_functions(VulkanFunctions& vk, VkInstance instance)
{
#define BRISKLANE_VULKAN_LOAD(name)                                                                          \
    if (auto found = look_up(vk.name, instance, #name); !found) return found;
    // Expands to one look-up per listed name. The `return` inside the macro leaves this function
    // at the first missing name, so the fields after it keep their old values.
    BRISKLANE_VULKAN_INSTANCE_FUNCTIONS(BRISKLANE_VULKAN_LOAD)
#undef BRISKLANE_VULKAN_LOAD
    return {};
}

std::string vulkan_result_text(VkResult result)
{
    switch (result) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR:
        return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR:
        return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR:
        return "VK_ERROR_OUT_OF_DATE_KHR";
    // A code without a case keeps its number: -12 becomes "VkResult -12".
    default:
        return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

// The code is added in brackets after `what`, so callers pass a phrase without closing
// punctuation.
std::string vulkan_failure(std::string_view what, VkResult result)
{
    std::string text { what };
    text += " (";
    text += vulkan_result_text(result);
    text += ')';
    return text;
}

} // namespace brisklane::shell
