/*
 * Declares a table of Vulkan function pointers, the two loaders that fill it and two helpers that
 * put a VkResult into words. One macro list names the functions that are looked up through an
 * instance; it is expanded here to declare the fields and again in the loader to fill them, so a
 * name added to the list gets both. The calls have a fixed order: load the global function, create
 * an instance with it, then load the rest with that instance. Until then the listed fields are
 * null.
 */
#pragma once

#include "base/result.hpp"

#include <vulkan/vulkan.h>

#include <string>
#include <string_view>

namespace brisklane::shell {

// The Vulkan entry points the shell calls itself, looked up at run time through GLFW so that the
// program neither links the Vulkan loader nor needs one installed to start.
#define BRISKLANE_VULKAN_INSTANCE_FUNCTIONS(X)                                                               \
    X(vkDestroyInstance)                                                                                     \
    X(vkEnumeratePhysicalDevices)                                                                            \
    X(vkGetPhysicalDeviceProperties)                                                                         \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                              \
    X(vkEnumerateDeviceExtensionProperties)                                                                  \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)                                                                  \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)                                                             \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)                                                                  \
    X(vkDestroySurfaceKHR)                                                                                   \
    X(vkCreateDevice)                                                                                        \
    X(vkDestroyDevice)                                                                                       \
    X(vkGetDeviceQueue)                                                                                      \
    X(vkDeviceWaitIdle)                                                                                      \
    X(vkCreateSwapchainKHR)                                                                                  \
    X(vkDestroySwapchainKHR)                                                                                 \
    X(vkGetSwapchainImagesKHR)                                                                               \
    X(vkAcquireNextImageKHR)                                                                                 \
    X(vkQueuePresentKHR)                                                                                     \
    X(vkQueueSubmit)                                                                                         \
    X(vkCreateImageView)                                                                                     \
    X(vkDestroyImageView)                                                                                    \
    X(vkCreateRenderPass)                                                                                    \
    X(vkDestroyRenderPass)                                                                                   \
    X(vkCreateFramebuffer)                                                                                   \
    X(vkDestroyFramebuffer)                                                                                  \
    X(vkCreateCommandPool)                                                                                   \
    X(vkDestroyCommandPool)                                                                                  \
    X(vkResetCommandPool)                                                                                    \
    X(vkAllocateCommandBuffers)                                                                              \
    X(vkBeginCommandBuffer)                                                                                  \
    X(vkEndCommandBuffer)                                                                                    \
    X(vkCmdBeginRenderPass)                                                                                  \
    X(vkCmdEndRenderPass)                                                                                    \
    X(vkCreateSemaphore)                                                                                     \
    X(vkDestroySemaphore)                                                                                    \
    X(vkCreateFence)                                                                                         \
    X(vkDestroyFence)                                                                                        \
    X(vkWaitForFences)                                                                                       \
    X(vkResetFences)                                                                                         \
    X(vkCreateDescriptorPool)                                                                                \
    X(vkDestroyDescriptorPool)

// A plain set of pointers that owns nothing: copying it copies addresses, and destroying it
// releases neither the instance nor a device. The listed pointers belong to the instance they were
// looked up with, so they must not be used with another one or after it is destroyed, and a new
// instance needs a new load. Device functions such as vkQueueSubmit come through the instance too,
// so they are not tied to one device of it.
struct VulkanFunctions {
    // Kept out of the list because it must be found before an instance exists, while the listed
    // names are looked up with one. In the list it would come too late to create that instance.
    PFN_vkCreateInstance vkCreateInstance = nullptr;
// Pastes the name onto Vulkan's PFN_ prefix: vkCreateDevice becomes `PFN_vkCreateDevice
// vkCreateDevice = nullptr;`. A misspelt name therefore fails to compile here, for want of such a
// type, rather than at the look-up.
#define BRISKLANE_VULKAN_DECLARE(name) PFN_##name name = nullptr;
    // The list puts nothing between its entries, so the macro passed in must end its own
    // statement, as the semicolon above does. The list itself stays defined for the loader to
    // expand, while this helper is dropped at once.
    BRISKLANE_VULKAN_INSTANCE_FUNCTIONS(BRISKLANE_VULKAN_DECLARE)
#undef BRISKLANE_VULKAN_DECLARE
};

// Finds a Vulkan loader and vkCreateInstance; fails when the machine has no usable Vulkan.
Result<> load_global_functions(VulkanFunctions& vk);

// Looks up every other function through the new instance.
Result<> load_instance_functions(VulkanFunctions& vk, VkInstance instance);

// The name of a VkResult, or its number for codes this program does not know.
[[nodiscard]] std::string vulkan_result_text(VkResult result);

// "what failed (VK_ERROR_...)".
[[nodiscard]] std::string vulkan_failure(std::string_view what, VkResult result);

} // namespace brisklane::shell
