/*
 * Draws ImGui's output into a GLFW window through Vulkan. create() runs a fixed chain of steps,
 * from the instance to ImGui's backend, in which later steps use what earlier ones stored in the
 * members. A frame then passes through render(): rebuild the swapchain if it no longer fits, wait
 * for the previous submission, acquire an image, record, submit and present. One command buffer,
 * one fence and one acquire semaphore serve all submissions, so a wait on the fence has to come
 * before the command buffer is recorded again. Errors travel as Result values, except those of
 * ImGui's backend, which are collected in g_backend_failure.
 */
#include "shell/vulkan_renderer.hpp"

#include "shell/glfw.hpp"
#include "shell/vulkan_functions.hpp"
#include "shell/vulkan_handle.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklane::shell {

namespace {

// Long enough for a software rasterizer on a busy machine; a wait beyond it means the device hangs.
constexpr std::uint64_t gpu_wait_timeout_ns = 10'000'000'000;

// ImGui's Vulkan backend reports failures of its own calls through a plain function pointer without
// user data, so the first one waits here until the renderer looks at the end of the call that caused
// it. Only the UI thread touches it.
VkResult g_backend_failure = VK_SUCCESS;

// Negative VkResult values are errors, while positive ones such as VK_SUBOPTIMAL_KHR are mere
// statuses and are ignored. A later error does not replace the first: after VK_ERROR_DEVICE_LOST,
// a following VK_ERROR_OUT_OF_HOST_MEMORY is dropped.
void note_backend_result(VkResult result)
{
    if (result < 0 && g_backend_failure == VK_SUCCESS) g_backend_failure = result;
}

// Reading the stored failure also clears it, so an error is reported once and does not turn up
// again in a later, unrelated call.
Result<> take_backend_failure()
{
    const VkResult failure = std::exchange(g_backend_failure, VK_SUCCESS);
    if (failure != VK_SUCCESS) return fail(vulkan_failure("ImGui's Vulkan backend failed", failure));
    return {};
}

// The backend hands back the pointer given to ImGui_ImplVulkan_LoadFunctions, which init() sets to
// the instance. VkInstance is itself a pointer type, so the cast restores it unchanged.
PFN_vkVoidFunction load_for_backend(const char* name, void* instance)
{
    return glfwGetInstanceProcAddress(static_cast<VkInstance>(instance), name);
}

// The lifetime of ImGui's Vulkan backend within one renderer.
class ImGuiVulkanBackend {
public:
    ImGuiVulkanBackend() = default;
    ImGuiVulkanBackend(const ImGuiVulkanBackend&) = delete;
    ImGuiVulkanBackend& operator=(const ImGuiVulkanBackend&) = delete;
    ~ImGuiVulkanBackend()
    {
        if (m_active) ImGui_ImplVulkan_Shutdown();
    }

    // Loads the backend's Vulkan functions first, because ImGui_ImplVulkan_Init already calls
    // them. An ImGui context has to exist by then.
    Result<> init(ImGui_ImplVulkan_InitInfo& info, VkRenderPass render_pass)
    {
        if (!ImGui_ImplVulkan_LoadFunctions(&load_for_backend, info.Instance))
            return fail("ImGui's Vulkan backend is missing a Vulkan function");
        if (!ImGui_ImplVulkan_Init(&info, render_pass)) return fail("ImGui's Vulkan backend did not start");
        // Set before the stored failure is looked at: the backend has started by now, so it needs
        // its shutdown even if one of its Vulkan calls failed.
        m_active = true;
        return take_backend_failure();
    }

    [[nodiscard]] bool active() const { return m_active; }

private:
    // True once ImGui_ImplVulkan_Init has succeeded; the destructor calls the shutdown only then,
    // as there is nothing to shut down before.
    bool m_active = false;
};

// Everything that depends on the window's size; replaced as a whole when the window is resized.
struct Swapchain {
    // Null while the window has no area; the vectors are then empty as well, so the handle must be
    // checked before an image index is used.
    DeviceChild<VkSwapchainKHR> handle;
    // views, framebuffers and render_done run in parallel: entry i of each belongs to swapchain
    // image i, the index that acquire returns.
    std::vector<DeviceChild<VkImageView>> views;
    std::vector<DeviceChild<VkFramebuffer>> framebuffers;
    // One per image: an image is not handed out again before its presentation, which has waited on
    // the semaphore, is done with it.
    std::vector<DeviceChild<VkSemaphore>> render_done;
    VkExtent2D extent {};
    // The count requested from the driver, which may create more images than this. The default of
    // 2 is the smallest value ImGui's backend accepts, so it also serves when no swapchain exists
    // yet.
    std::uint32_t min_image_count = 2;
};

// Ranks device types for pick_device, higher being better. An unlisted type gets 0, which still
// beats the starting value of -1 there, so such a device is used when nothing better is found.
int device_preference(VkPhysicalDeviceType type)
{
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 1;
    default:
        return 0;
    }
}

// Returns the first supported mode in the order of the list, with opaque preferred so that the
// desktop does not shine through the window. If only inherit and pre-multiplied are supported,
// opaque fails the test and inherit is returned.
VkCompositeAlphaFlagBitsKHR pick_composite_alpha(VkCompositeAlphaFlagsKHR supported)
{
    for (auto flag : { VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
             VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR }) {
        if ((supported & static_cast<VkCompositeAlphaFlagsKHR>(flag)) != 0) return flag;
    }
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Vulkan's two-call listing: ask for the count, then for the items. `list(count, items)` is one of the
// vkEnumerate*/vkGet* calls bound to its arguments; a list that grew between the calls is cut short
// (VK_INCOMPLETE), which is good enough for choosing among its items.
template<class Item, class List>
Result<std::vector<Item>> list_all(std::string_view what, List list)
{
    std::uint32_t count = 0;
    if (auto result = list(&count, static_cast<Item*>(nullptr)); result != VK_SUCCESS)
        return fail(vulkan_failure(what, result));
    std::vector<Item> items(count);
    if (auto result = list(&count, items.data()); result != VK_SUCCESS && result != VK_INCOMPLETE)
        return fail(vulkan_failure(what, result));
    // The second call writes back how many items it filled in, which can be fewer than asked for.
    // With 3 announced and 2 delivered, this drops the blank third one.
    items.resize(count);
    return items;
}

bool has_swapchain_extension(const VulkanFunctions& vk, VkPhysicalDevice device)
{
    auto extensions = list_all<VkExtensionProperties>(
        "could not list a device's extensions", [&](std::uint32_t* count, VkExtensionProperties* items) {
            // The null layer name asks for the extensions of the driver itself and of implicitly
            // enabled layers.
            return vk.vkEnumerateDeviceExtensionProperties(device, nullptr, count, items);
        });
    // A device that cannot even list its extensions is no candidate.
    if (!extensions) return false;
    return std::ranges::any_of(*extensions, [](const VkExtensionProperties& e) {
        return std::string_view { e.extensionName } == VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    });
}

// The first queue family of the device that draws and can present to the surface.
std::optional<std::uint32_t> presenting_graphics_family(
    const VulkanFunctions& vk, VkPhysicalDevice device, VkSurfaceKHR surface)
{
    // Looks for one family that can do both jobs, so that a single queue serves drawing and
    // presenting. If family 0 draws but cannot present, family 1 only copies, and family 2 does
    // both, the result is 2.
    std::uint32_t family_count = 0;
    vk.vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vk.vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, families.data());
    for (std::uint32_t family = 0; family < family_count; ++family) {
        if ((families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
        VkBool32 presents = VK_FALSE;
        // A failed query counts as "cannot present", so the search moves on to the next family
        // instead of giving up on the device.
        if (vk.vkGetPhysicalDeviceSurfaceSupportKHR(device, family, surface, &presents) == VK_SUCCESS
            && presents == VK_TRUE)
            return family;
    }
    return std::nullopt;
}

// ImGui's colours are sRGB values blended as they are, so the target must not convert them again:
// a UNORM format, not an _SRGB one.
Result<VkSurfaceFormatKHR> pick_surface_format(
    const VulkanFunctions& vk, VkPhysicalDevice device, VkSurfaceKHR surface)
{
    auto formats = list_all<VkSurfaceFormatKHR>("could not read the window surface's pixel formats",
        [&](std::uint32_t* count, VkSurfaceFormatKHR* items) {
            return vk.vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, count, items);
        });
    if (!formats) return fail(std::move(formats).error());
    if (formats->empty()) return fail("the window surface offers no pixel format");
    // A single VK_FORMAT_UNDEFINED entry is the surface's way of saying that it has no preference.
    // It is not a usable format itself, so a concrete one has to be put in its place.
    if (formats->size() == 1 && formats->front().format == VK_FORMAT_UNDEFINED)
        return VkSurfaceFormatKHR { VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };
    // The outer loop runs over the wanted formats, so B8G8R8A8 wins even if the surface lists
    // R8G8B8A8 first.
    for (VkFormat wanted : { VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM }) {
        auto found = std::ranges::find_if(*formats, [wanted](const VkSurfaceFormatKHR& f) {
            return f.format == wanted && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        });
        if (found != formats->end()) return *found;
    }
    // With neither wanted format on offer, the first one listed is taken: the colours may then
    // look different, but the window still works.
    return formats->front();
}

// The window's framebuffer size within what the surface allows, unless the surface fixes it.
VkExtent2D swapchain_extent(
    const VkSurfaceCapabilitiesKHR& caps, int framebuffer_width, int framebuffer_height)
{
    VkExtent2D extent = caps.currentExtent;
    // A width of 0xFFFFFFFF means that the surface takes its size from the swapchain. Any other
    // value is the size the swapchain must have, and it is returned as it is.
    if (extent.width == std::numeric_limits<std::uint32_t>::max()) {
        // Negative sizes are raised to 0 before the cast, as -1 would otherwise become 4294967295
        // and be clamped to the maximum. With a permitted range of 1 to 4096, a framebuffer of
        // 5000 by 800 gives 4096 by 800.
        extent.width = std::clamp(static_cast<std::uint32_t>(std::max(framebuffer_width, 0)),
            caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(static_cast<std::uint32_t>(std::max(framebuffer_height, 0)),
            caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    return extent;
}

// The order of the members is part of the design. They are destroyed from last to first, so the
// backend goes before the objects it uses, the device's children go before the device, and the
// surface and the device go before the instance. A new member must be declared after everything it
// depends on.
class VulkanRenderer final : public Renderer {
public:
    static Result<std::unique_ptr<VulkanRenderer>> create(GLFWwindow& window);

    VulkanRenderer(const VulkanRenderer&) = delete;
    VulkanRenderer& operator=(const VulkanRenderer&) = delete;
    ~VulkanRenderer() override;

    Result<> upload_fonts() override;
    void new_frame() override { ImGui_ImplVulkan_NewFrame(); }
    Result<> render(ImDrawData& draw_data) override;

private:
    explicit VulkanRenderer(GLFWwindow& window)
        : m_window(&window)
    {
    }

    Result<> create_instance();
    Result<> create_surface();
    Result<> pick_device();
    Result<> create_device();
    Result<> create_render_pass();
    Result<> create_frame_objects();
    Result<> create_swapchain();
    Result<> add_image_targets(Swapchain& swapchain, VkImage image);
    Result<DeviceChild<VkSemaphore>> create_semaphore();
    Result<> recreate_swapchain();
    Result<> init_backend();
    Result<> wait_for_frame();
    Result<> submit(const VkSubmitInfo& info);
    // True with an image, false when the swapchain no longer fits the window.
    Result<bool> acquire(std::uint32_t& image);
    // Like acquire, but rebuilds the swapchain once when it no longer fits.
    Result<bool> acquire_fitting(std::uint32_t& image);
    Result<> begin_commands();
    Result<> record_frame(ImDrawData& draw_data, std::uint32_t image);
    Result<> submit_frame(std::uint32_t image);
    Result<> present(std::uint32_t image);

    [[nodiscard]] VkDevice device() const { return m_device.get(); }

    // Not owned; the window must outlive the renderer, since its size is read in every render()
    // and the surface belongs to it.
    GLFWwindow* m_window;
    // Filled in stages by create_instance: the global functions first, then those that need an
    // instance.
    VulkanFunctions m_vk;
    VulkanRoot<VkInstance> m_instance;
    VulkanChild<VkInstance, VkSurfaceKHR> m_surface;
    VkPhysicalDevice m_physical_device = VK_NULL_HANDLE;
    // Meaningful only together with m_physical_device, as family indices are numbered per device.
    // pick_device sets both at once.
    std::uint32_t m_queue_family = 0;
    // Chosen once and kept for the renderer's lifetime. The render pass, the swapchain and its
    // image views must agree on it, which is why a resize can leave the render pass alone.
    VkSurfaceFormatKHR m_surface_format {};
    VulkanRoot<VkDevice> m_device;
    // Belongs to the device and has no destroy call of its own.
    VkQueue m_queue = VK_NULL_HANDLE;
    DeviceChild<VkRenderPass> m_render_pass;
    DeviceChild<VkDescriptorPool> m_descriptor_pool;
    DeviceChild<VkCommandPool> m_command_pool;
    // Freed with its pool.
    VkCommandBuffer m_command_buffer = VK_NULL_HANDLE;
    // Signalled whenever no submission is running. submit() resets it and hands it to the queue,
    // and wait_for_frame() waits for it.
    DeviceChild<VkFence> m_frame_done;
    // One is enough because render() waits for the previous submission, and with it for that
    // submission's wait on this semaphore, before it acquires again.
    DeviceChild<VkSemaphore> m_image_acquired;
    Swapchain m_swapchain;
    // The framebuffer size the swapchain was made for, and whether presentation asked for a new one.
    int m_swapchain_width = 0;
    int m_swapchain_height = 0;
    bool m_swapchain_stale = false;
    // Declared last so that it is destroyed first, while the device and the descriptor pool it was
    // given still exist.
    ImGuiVulkanBackend m_backend;
};

Result<std::unique_ptr<VulkanRenderer>> VulkanRenderer::create(GLFWwindow& window)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<VulkanRenderer> renderer { new VulkanRenderer(window) };
    // The steps depend on each other in this order: the surface needs the instance, choosing a
    // device needs the surface, and the framebuffers made with the swapchain need the render pass.
    // The first failure ends the chain, and dropping the half-built renderer releases what was
    // made so far.
    for (auto step : { &VulkanRenderer::create_instance, &VulkanRenderer::create_surface,
             &VulkanRenderer::pick_device, &VulkanRenderer::create_device,
             &VulkanRenderer::create_render_pass, &VulkanRenderer::create_frame_objects,
             &VulkanRenderer::create_swapchain, &VulkanRenderer::init_backend }) {
        if (auto done = ((*renderer).*step)(); !done) return fail(std::move(done).error());
    }
    return renderer;
}

// Runs before the members are destroyed. The device is still null when create() failed before or
// in create_device, and then there is nothing to wait for.
VulkanRenderer::~VulkanRenderer()
{
    // Nothing may be destroyed while the device still works on it.
    if (device() != VK_NULL_HANDLE) m_vk.vkDeviceWaitIdle(device());
}

Result<> VulkanRenderer::create_instance()
{
    if (auto loaded = load_global_functions(m_vk); !loaded) return loaded;

    std::uint32_t extension_count = 0;
    // The array belongs to GLFW and must not be freed. It names the surface extensions that
    // glfwCreateWindowSurface relies on later.
    const char** extensions = glfwGetRequiredInstanceExtensions(&extension_count);
    if (extensions == nullptr) return fail(glfw_failure("Vulkan cannot draw into windows on this system"));

    VkApplicationInfo app {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Brisklane";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = extension_count;
    info.ppEnabledExtensionNames = extensions;
    VkInstance instance = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateInstance(&info, nullptr, &instance); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan instance", result));
    // Until the instance functions are loaded the instance can only be destroyed through a fresh look-up.
    auto destroy
        = reinterpret_cast<PFN_vkDestroyInstance>(glfwGetInstanceProcAddress(instance, "vkDestroyInstance"));
    if (destroy == nullptr) return fail("the Vulkan function vkDestroyInstance is missing");
    // The instance gets its owner before the remaining functions are loaded, so that a failure in
    // that loading still destroys it.
    m_instance = VulkanRoot<VkInstance>(instance, destroy);
    return load_instance_functions(m_vk, instance);
}

Result<> VulkanRenderer::create_surface()
{
    // The surface is made before a device is chosen, because the choice depends on which devices
    // can present to it.
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (auto result = glfwCreateWindowSurface(m_instance.get(), m_window, nullptr, &surface);
        result != VK_SUCCESS)
        return fail(vulkan_failure(glfw_failure("could not create a Vulkan surface for the window"), result));
    m_surface = VulkanChild<VkInstance, VkSurfaceKHR>(m_instance.get(), surface, m_vk.vkDestroySurfaceKHR);
    return {};
}

Result<> VulkanRenderer::pick_device()
{
    auto devices = list_all<VkPhysicalDevice>(
        "could not list the Vulkan devices", [this](std::uint32_t* count, VkPhysicalDevice* items) {
            return m_vk.vkEnumeratePhysicalDevices(m_instance.get(), count, items);
        });
    if (!devices) return fail(std::move(devices).error());

    // Starts below the lowest preference, so the first suitable device is accepted whatever its
    // type.
    int best = -1;
    for (VkPhysicalDevice candidate : *devices) {
        if (!has_swapchain_extension(m_vk, candidate)) continue;
        const auto family = presenting_graphics_family(m_vk, candidate, m_surface.get());
        if (!family) continue;
        VkPhysicalDeviceProperties properties {};
        m_vk.vkGetPhysicalDeviceProperties(candidate, &properties);
        // The comparison is strict, so among devices of equal rank the first one listed stays. An
        // integrated GPU (3) followed by two discrete ones (4 and 4) ends with the first discrete
        // GPU.
        if (const int preference = device_preference(properties.deviceType); preference > best) {
            best = preference;
            m_physical_device = candidate;
            m_queue_family = *family;
        }
    }
    // The handle is still null only if no candidate passed both tests, which includes an empty
    // device list.
    if (m_physical_device == VK_NULL_HANDLE) return fail("no Vulkan device can draw into the window");

    auto format = pick_surface_format(m_vk, m_physical_device, m_surface.get());
    if (!format) return fail(std::move(format).error());
    m_surface_format = *format;
    return {};
}

Result<> VulkanRenderer::create_device()
{
    const float priority = 1.0F;
    VkDeviceQueueCreateInfo queue {};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = m_queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // pick_device has accepted only devices that list this extension, so asking for it here does
    // not rule out the chosen one.
    const std::array<const char*, 1> extensions { VK_KHR_SWAPCHAIN_EXTENSION_NAME };
    VkDeviceCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice created = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateDevice(m_physical_device, &info, nullptr, &created); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create the Vulkan device", result));
    m_device = VulkanRoot<VkDevice>(created, m_vk.vkDestroyDevice);
    // Index 0 is the only valid one, because the device was created with a single queue in this
    // family.
    m_vk.vkGetDeviceQueue(device(), m_queue_family, 0, &m_queue);
    return {};
}

Result<> VulkanRenderer::create_render_pass()
{
    VkAttachmentDescription colour {};
    colour.format = m_surface_format.format;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    // Each frame is drawn from scratch over the clear colour that record_frame supplies, so
    // nothing from the image's last use has to be kept.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined starting layout lets the same pass accept both a brand-new image and one that
    // was presented before. It allows the old contents to be discarded, which the clear makes
    // harmless.
    colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself moves the image into the layout that presentation requires, so record_frame
    // needs no barrier of its own.
    colour.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference reference { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // The image arrives through the acquire semaphore, waited on at the colour output stage; the
    // layout change must not run ahead of it.
    VkSubpassDependency dependency {};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    // Must name the same stage as wait_stage in submit_frame: the dependency links up with the
    // semaphore wait only where the two stages meet.
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &colour;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateRenderPass(device(), &info, nullptr, &render_pass); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create the Vulkan render pass", result));
    m_render_pass = DeviceChild<VkRenderPass>(device(), render_pass, m_vk.vkDestroyRenderPass);
    return {};
}

// Makes the objects that do not depend on the window's size and therefore survive a swapchain
// rebuild.
Result<> VulkanRenderer::create_frame_objects()
{
    // ImGui's backend needs one descriptor set, for the font texture.
    VkDescriptorPoolSize pool_size { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1 };
    VkDescriptorPoolCreateInfo pool_info {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Lets the backend give back its one set individually, which a pool without this flag does not
    // allow.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateDescriptorPool(device(), &pool_info, nullptr, &descriptor_pool);
        result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan descriptor pool", result));
    m_descriptor_pool
        = DeviceChild<VkDescriptorPool>(device(), descriptor_pool, m_vk.vkDestroyDescriptorPool);

    // No flags are set, so the command buffer cannot be reset on its own; begin_commands resets
    // the whole pool instead.
    VkCommandPoolCreateInfo command_pool_info {};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool_info.queueFamilyIndex = m_queue_family;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateCommandPool(device(), &command_pool_info, nullptr, &command_pool);
        result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan command pool", result));
    m_command_pool = DeviceChild<VkCommandPool>(device(), command_pool, m_vk.vkDestroyCommandPool);

    VkCommandBufferAllocateInfo buffer_info {};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.commandPool = command_pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    if (auto result = m_vk.vkAllocateCommandBuffers(device(), &buffer_info, &m_command_buffer);
        result != VK_SUCCESS)
        return fail(vulkan_failure("could not allocate a Vulkan command buffer", result));

    // Signalled from the start: the first frame has no earlier frame to wait for.
    VkFenceCreateInfo fence_info {};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateFence(device(), &fence_info, nullptr, &fence); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan fence", result));
    m_frame_done = DeviceChild<VkFence>(device(), fence, m_vk.vkDestroyFence);

    auto semaphore = create_semaphore();
    if (!semaphore) return fail(std::move(semaphore).error());
    m_image_acquired = std::move(semaphore).value();
    return {};
}

Result<DeviceChild<VkSemaphore>> VulkanRenderer::create_semaphore()
{
    VkSemaphoreCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateSemaphore(device(), &info, nullptr, &semaphore); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan semaphore", result));
    return DeviceChild<VkSemaphore>(device(), semaphore, m_vk.vkDestroySemaphore);
}

// Builds a swapchain for the window's present size, both at start-up and from recreate_swapchain.
// It can succeed without making one, so callers have to check m_swapchain.handle before they use
// it.
Result<> VulkanRenderer::create_swapchain()
{
    // The size is recorded before the early return for an empty window. While the window stays at
    // 0 by 0, render() sees no change and does not rebuild each frame; once it returns to 1280 by
    // 720 the sizes differ and the swapchain is made.
    glfwGetFramebufferSize(m_window, &m_swapchain_width, &m_swapchain_height);
    m_swapchain_stale = false;

    VkSurfaceCapabilitiesKHR caps {};
    if (auto result
        = m_vk.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_physical_device, m_surface.get(), &caps);
        result != VK_SUCCESS)
        return fail(vulkan_failure("could not read the window surface's capabilities", result));
    const VkExtent2D extent = swapchain_extent(caps, m_swapchain_width, m_swapchain_height);
    // A minimised window has no area to draw into; frames are skipped until it comes back.
    if (extent.width == 0 || extent.height == 0) return {};

    // One image more than the minimum keeps acquire from waiting on the presentation engine.
    std::uint32_t min_images = std::max<std::uint32_t>(caps.minImageCount + 1, 2);
    // A maximum of 0 means that there is no upper limit. A minimum of 2 gives 3 images, or 2 if
    // the maximum is also 2. A surface limited to a single image ends up with 1 and is refused
    // below.
    if (caps.maxImageCount != 0) min_images = std::min(min_images, caps.maxImageCount);
    if (min_images < 2) return fail("the window surface cannot hold two images");

    VkSwapchainCreateInfoKHR info {};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = m_surface.get();
    info.minImageCount = min_images;
    info.imageFormat = m_surface_format.format;
    info.imageColorSpace = m_surface_format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // One queue family both draws and presents, so the images never have to be shared between
    // families.
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = pick_composite_alpha(caps.supportedCompositeAlpha);
    // The one mode every driver has; frames are paced by the window loop, not by this mode.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    // Permits the driver to skip pixels hidden by other windows, which is fine as the images are
    // never read back.
    info.clipped = VK_TRUE;
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateSwapchainKHR(device(), &info, nullptr, &handle); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create the Vulkan swapchain", result));

    // Everything is collected in a local object and moved into the member only when complete. If a
    // later step fails, the parts made so far are released here and m_swapchain never holds a
    // partly filled set.
    Swapchain swapchain;
    swapchain.handle = DeviceChild<VkSwapchainKHR>(device(), handle, m_vk.vkDestroySwapchainKHR);
    swapchain.extent = extent;
    swapchain.min_image_count = min_images;

    // These images belong to the swapchain and go with it, so they get no owner. Their order
    // defines the indices that acquire returns, so the targets must be added in the same order.
    auto images = list_all<VkImage>(
        "could not read the swapchain's images", [this, handle](std::uint32_t* count, VkImage* items) {
            return m_vk.vkGetSwapchainImagesKHR(device(), handle, count, items);
        });
    if (!images) return fail(std::move(images).error());
    for (VkImage image : *images) {
        if (auto added = add_image_targets(swapchain, image); !added) return added;
    }
    m_swapchain = std::move(swapchain);
    // Inactive during the first run, as create() starts the backend only after this step;
    // init_backend passes the count on in that case.
    if (m_backend.active()) ImGui_ImplVulkan_SetMinImageCount(m_swapchain.min_image_count);
    return {};
}

// The view, framebuffer and render-done semaphore of one swapchain image.
Result<> VulkanRenderer::add_image_targets(Swapchain& swapchain, VkImage image)
{
    VkImageViewCreateInfo view_info {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = m_surface_format.format;
    // The colour part of the image, with one mip level starting at level 0 and one array layer
    // starting at layer 0.
    view_info.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    VkImageView view = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateImageView(device(), &view_info, nullptr, &view); result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a swapchain image view", result));
    // Handed to its owner at once, so that a failure further down does not leak the view.
    swapchain.views.emplace_back(device(), view, m_vk.vkDestroyImageView);

    VkFramebufferCreateInfo framebuffer_info {};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = m_render_pass.get();
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &view;
    framebuffer_info.width = swapchain.extent.width;
    // Taken from the swapchain being built, not from m_swapchain, which does not hold the new size
    // yet.
    framebuffer_info.height = swapchain.extent.height;
    framebuffer_info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (auto result = m_vk.vkCreateFramebuffer(device(), &framebuffer_info, nullptr, &framebuffer);
        result != VK_SUCCESS)
        return fail(vulkan_failure("could not create a Vulkan framebuffer", result));
    swapchain.framebuffers.emplace_back(device(), framebuffer, m_vk.vkDestroyFramebuffer);

    auto semaphore = create_semaphore();
    if (!semaphore) return fail(std::move(semaphore).error());
    swapchain.render_done.push_back(std::move(semaphore).value());
    return {};
}

// Used for every rebuild after start-up. The device must be idle first, because the last
// submission may still be using the framebuffers and semaphores that are about to be destroyed.
Result<> VulkanRenderer::recreate_swapchain()
{
    if (auto result = m_vk.vkDeviceWaitIdle(device()); result != VK_SUCCESS)
        return fail(vulkan_failure("the Vulkan device failed", result));
    // The old swapchain goes first: a surface has only one.
    m_swapchain = Swapchain {};
    return create_swapchain();
}

Result<> VulkanRenderer::init_backend()
{
    ImGui_ImplVulkan_InitInfo info {};
    info.Instance = m_instance.get();
    info.PhysicalDevice = m_physical_device;
    info.Device = device();
    info.QueueFamily = m_queue_family;
    info.Queue = m_queue;
    info.DescriptorPool = m_descriptor_pool.get();
    // If the window starts without an area, no swapchain exists and its defaults apply: a minimum
    // of 2, and an image count of max(2, 0) = 2. With 3 images requested and 4 created, the
    // backend is told 3 and 4.
    info.MinImageCount = m_swapchain.min_image_count;
    info.ImageCount
        = std::max(m_swapchain.min_image_count, static_cast<std::uint32_t>(m_swapchain.views.size()));
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    // Must be set before the backend starts, so that failures during its own start are caught and
    // init() can return them.
    info.CheckVkResultFn = &note_backend_result;
    return m_backend.init(info, m_render_pass.get());
}

Result<> VulkanRenderer::wait_for_frame()
{
    const VkFence fence = m_frame_done.get();
    const VkResult result = m_vk.vkWaitForFences(device(), 1, &fence, VK_TRUE, gpu_wait_timeout_ns);
    // Running out of time gives VK_TIMEOUT, which is a positive status and not an error code, so
    // the test is against VK_SUCCESS instead of for negative values. Waiting does not reset the
    // fence, so a repeated wait returns at once.
    if (result != VK_SUCCESS) return fail(vulkan_failure("the Vulkan device stopped responding", result));
    return {};
}

// The caller must have waited for the previous submission, because a fence may not be reset while
// the queue still uses it.
Result<> VulkanRenderer::submit(const VkSubmitInfo& info)
{
    const VkFence fence = m_frame_done.get();
    // The reset happens just before the submission and not right after the wait. A frame that is
    // dropped in between, for want of an image, thus leaves the fence signalled, and the next
    // wait_for_frame() does not hang until its timeout.
    if (auto result = m_vk.vkResetFences(device(), 1, &fence); result != VK_SUCCESS)
        return fail(vulkan_failure("could not reset a Vulkan fence", result));
    if (auto result = m_vk.vkQueueSubmit(m_queue, 1, &info, fence); result != VK_SUCCESS)
        return fail(vulkan_failure("could not submit Vulkan commands", result));
    return {};
}

// Records the copy of the font texture, submits it and waits until it is done. It shares the
// command buffer and the fence with render(), hence the wait at the start as well.
Result<> VulkanRenderer::upload_fonts()
{
    if (auto waited = wait_for_frame(); !waited) return waited;
    if (auto begun = begin_commands(); !begun) return begun;
    if (!ImGui_ImplVulkan_CreateFontsTexture(m_command_buffer))
        return fail("could not create the font texture");
    // Despite its name, `failure` is a Result that is false when an error was stored, so this
    // returns before a broken recording is submitted.
    if (auto failure = take_backend_failure(); !failure) return failure;
    if (auto result = m_vk.vkEndCommandBuffer(m_command_buffer); result != VK_SUCCESS)
        return fail(vulkan_failure("could not record Vulkan commands", result));
    VkSubmitInfo submit_info {};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &m_command_buffer;
    if (auto submitted = submit(submit_info); !submitted) return submitted;
    // The GPU reads the font pixels from an upload buffer, which must stay alive until the copy
    // has finished; only then may the next call free it.
    if (auto waited = wait_for_frame(); !waited) return waited;
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    return take_backend_failure();
}

// The one command buffer is recorded afresh for every submission.
Result<> VulkanRenderer::begin_commands()
{
    // Resetting the pool also resets the command buffer allocated from it. Neither may still be in
    // use by the GPU, so callers go through wait_for_frame() first.
    if (auto result = m_vk.vkResetCommandPool(device(), m_command_pool.get(), 0); result != VK_SUCCESS)
        return fail(vulkan_failure("could not reset the Vulkan command pool", result));
    VkCommandBufferBeginInfo begin {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto result = m_vk.vkBeginCommandBuffer(m_command_buffer, &begin); result != VK_SUCCESS)
        return fail(vulkan_failure("could not record Vulkan commands", result));
    return {};
}

// Out of date means that no image was handed out and the semaphore will not be signalled, so the
// caller may simply try again with a new swapchain. Other failures, a timeout included, are
// returned as errors.
Result<bool> VulkanRenderer::acquire(std::uint32_t& image)
{
    const VkResult result = m_vk.vkAcquireNextImageKHR(device(), m_swapchain.handle.get(),
        gpu_wait_timeout_ns, m_image_acquired.get(), VK_NULL_HANDLE, &image);
    if (result == VK_ERROR_OUT_OF_DATE_KHR) return false;
    // A suboptimal image is still valid and its semaphore will be signalled, so this frame is
    // drawn as usual and the rebuild is left to the next render().
    if (result == VK_SUBOPTIMAL_KHR) m_swapchain_stale = true;
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) return true;
    return fail(vulkan_failure("could not get the next swapchain image", result));
}

// Gives an error, true with an image, or false when this frame should be skipped.
Result<bool> VulkanRenderer::acquire_fitting(std::uint32_t& image)
{
    auto acquired = acquire(image);
    // Errors and successes both go straight back to the caller; only "no longer fits" carries on
    // to the rebuild.
    if (!acquired || *acquired) return acquired;
    // The window changed between the size check and the acquire: rebuild once and try again.
    if (auto made = recreate_swapchain(); !made) return fail(std::move(made).error());
    // The window may have lost its area in the meantime, in which case the rebuild succeeds
    // without a swapchain and there is nothing to acquire from.
    if (m_swapchain.handle.get() == VK_NULL_HANDLE) return false;
    auto again = acquire(image);
    // After a second miss the frame is given up instead of looping. The flag makes the next
    // render() rebuild even if the framebuffer size compares equal by then.
    if (again && !*again) m_swapchain_stale = true;
    return again;
}

// Expects the previous submission to be finished and `image` to come from the current swapchain,
// as it indexes that swapchain's framebuffers.
Result<> VulkanRenderer::record_frame(ImDrawData& draw_data, std::uint32_t image)
{
    if (auto begun = begin_commands(); !begun) return begun;
    constexpr ClearColour colour = window_clear_colour();
    VkClearValue clear {};
    clear.color = { { colour.r, colour.g, colour.b, colour.a } };
    VkRenderPassBeginInfo pass {};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = m_render_pass.get();
    pass.framebuffer = m_swapchain.framebuffers[image].get();
    // The offset stays at zero, so the clear and the drawing cover the whole image.
    pass.renderArea.extent = m_swapchain.extent;
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    m_vk.vkCmdBeginRenderPass(m_command_buffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(&draw_data, m_command_buffer);
    m_vk.vkCmdEndRenderPass(m_command_buffer);
    if (auto result = m_vk.vkEndCommandBuffer(m_command_buffer); result != VK_SUCCESS)
        return fail(vulkan_failure("could not record Vulkan commands", result));
    // ImGui_ImplVulkan_RenderDrawData returns nothing, so errors from its buffer handling show up
    // only here. Returning them now keeps the frame from being submitted.
    return take_backend_failure();
}

Result<> VulkanRenderer::submit_frame(std::uint32_t image)
{
    const VkSemaphore image_ready = m_image_acquired.get();
    // Chosen by image and not by frame, and present() must wait on the very same one.
    const VkSemaphore done = m_swapchain.render_done[image].get();
    // Only the writing of colours waits for the image; earlier stages such as vertex work may
    // start before it is available.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit_info {};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.waitSemaphoreCount = 1;
    submit_info.pWaitSemaphores = &image_ready;
    submit_info.pWaitDstStageMask = &wait_stage;
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &m_command_buffer;
    submit_info.signalSemaphoreCount = 1;
    submit_info.pSignalSemaphores = &done;
    return submit(submit_info);
}

// Queues the image for display once its render_done semaphore is signalled, without blocking the
// CPU until the drawing is finished.
Result<> VulkanRenderer::present(std::uint32_t image)
{
    const VkSemaphore done = m_swapchain.render_done[image].get();
    const VkSwapchainKHR swapchain = m_swapchain.handle.get();
    VkPresentInfoKHR present {};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &done;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &image;
    const VkResult presented = m_vk.vkQueuePresentKHR(m_queue, &present);
    // Neither result is an error for the caller: the swapchain merely no longer matches the
    // surface, and the next render() replaces it before drawing.
    if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR)
        m_swapchain_stale = true;
    else if (presented != VK_SUCCESS)
        return fail(vulkan_failure("could not present the frame", presented));
    return {};
}

// Success does not guarantee that something was drawn: a window without an area, or a swapchain
// that did not fit twice in a row, skips the frame quietly.
Result<> VulkanRenderer::render(ImDrawData& draw_data)
{
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(m_window, &width, &height);
    // The size is compared as well as the flag, because a driver need not report a resize through
    // acquire or present.
    if (m_swapchain_stale || width != m_swapchain_width || height != m_swapchain_height) {
        if (auto made = recreate_swapchain(); !made) return made;
    }
    if (m_swapchain.handle.get() == VK_NULL_HANDLE) return {};
    // Must come before the acquire: until the previous submission is done, m_image_acquired may
    // still have a wait pending on it and cannot be handed out again. It also frees the command
    // buffer for recording.
    if (auto waited = wait_for_frame(); !waited) return waited;

    std::uint32_t image = 0;
    auto acquired = acquire_fitting(image);
    if (!acquired) return fail(std::move(acquired).error());
    if (!*acquired) return {};
    if (auto recorded = record_frame(draw_data, image); !recorded) return recorded;
    if (auto submitted = submit_frame(image); !submitted) return submitted;
    return present(image);
}

} // namespace

// The only way in from outside, as the class is local to this file. The caller receives it as a
// plain Renderer and owns it, and must destroy it before the window.
Result<std::unique_ptr<Renderer>> create_vulkan_renderer(GLFWwindow& window)
{
    auto renderer = VulkanRenderer::create(window);
    if (!renderer) return fail(std::move(renderer).error());
    return std::unique_ptr<Renderer> { std::move(renderer).value() };
}

} // namespace brisklane::shell
