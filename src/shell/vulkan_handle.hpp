/*
 * Wraps raw Vulkan handles in two move-only owners, one for objects destroyed through a parent and
 * one for those destroyed on their own. A null handle means empty in both, and moving or resetting
 * returns an owner to that state, so each object is destroyed once. An owner keeps its parent only
 * as a plain handle, so the parent must outlive it.
 */
#pragma once

#include <vulkan/vulkan.h>

#include <utility>

namespace brisklane::shell {

// Owns one Vulkan object and destroys it with the function that matches its parent: the device for
// device objects, the instance for the surface. Move-only.
template<class Parent, class Handle>
class VulkanChild {
public:
    using Destroy = void(VKAPI_PTR*)(Parent, Handle, const VkAllocationCallbacks*);

    VulkanChild() = default;
    // Takes ownership of an existing handle; `destroy` may be null only when the handle is null
    // too, since reset() calls it unchecked.
    VulkanChild(Parent parent, Handle handle, Destroy destroy)
        : m_parent(parent)
        , m_handle(handle)
        , m_destroy(destroy)
    {
    }
    VulkanChild(VulkanChild&& other) noexcept
        : m_parent(other.m_parent)
        , m_handle(std::exchange(other.m_handle, VK_NULL_HANDLE))
        , m_destroy(other.m_destroy)
    {
    }
    VulkanChild& operator=(VulkanChild&& other) noexcept
    {
        if (this != &other) {
            // The object held so far is destroyed with its own parent and function, so this must
            // come before those two are overwritten.
            reset();
            m_parent = other.m_parent;
            m_handle = std::exchange(other.m_handle, VK_NULL_HANDLE);
            m_destroy = other.m_destroy;
        }
        return *this;
    }
    VulkanChild(const VulkanChild&) = delete;
    VulkanChild& operator=(const VulkanChild&) = delete;
    ~VulkanChild() { reset(); }

    [[nodiscard]] Handle get() const { return m_handle; }

    void reset()
    {
        // Clearing the handle afterwards makes a second reset(), or the destructor after a
        // reset(), do nothing.
        if (m_handle != VK_NULL_HANDLE) m_destroy(m_parent, m_handle, nullptr);
        m_handle = VK_NULL_HANDLE;
    }

private:
    Parent m_parent {};
    Handle m_handle = VK_NULL_HANDLE;
    Destroy m_destroy = nullptr;
};

template<class Handle>
using DeviceChild = VulkanChild<VkDevice, Handle>;

// Owns a VkInstance or a VkDevice, the two objects destroyed without a parent.
template<class Handle>
class VulkanRoot {
public:
    using Destroy = void(VKAPI_PTR*)(Handle, const VkAllocationCallbacks*);

    VulkanRoot() = default;
    VulkanRoot(Handle handle, Destroy destroy)
        : m_handle(handle)
        , m_destroy(destroy)
    {
    }
    VulkanRoot(VulkanRoot&& other) noexcept
        : m_handle(std::exchange(other.m_handle, VK_NULL_HANDLE))
        , m_destroy(other.m_destroy)
    {
    }
    VulkanRoot& operator=(VulkanRoot&& other) noexcept
    {
        // Without this check, assigning an owner to itself would destroy the handle it is meant to
        // keep.
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, VK_NULL_HANDLE);
            m_destroy = other.m_destroy;
        }
        return *this;
    }
    VulkanRoot(const VulkanRoot&) = delete;
    VulkanRoot& operator=(const VulkanRoot&) = delete;
    ~VulkanRoot() { reset(); }

    [[nodiscard]] Handle get() const { return m_handle; }

    void reset()
    {
        if (m_handle != VK_NULL_HANDLE) m_destroy(m_handle, nullptr);
        m_handle = VK_NULL_HANDLE;
    }

private:
    Handle m_handle = VK_NULL_HANDLE;
    Destroy m_destroy = nullptr;
};

} // namespace brisklane::shell
