# The window program: entry point and window shell (GLFW with a Vulkan and an OpenGL renderer).
#
# Neither Vulkan nor OpenGL is linked: GLFW finds both at run time, so the program starts (and
# falls back to OpenGL) on a machine without a Vulkan loader. Debian's libimgui.a carries a Vulkan
# backend that calls vk* directly, so the backend is compiled here from the installed source
# without prototypes instead; our own definitions keep the archive's copy from being linked.
find_package(glfw3 REQUIRED)
find_path(VULKAN_HEADERS_DIR vulkan/vulkan.h REQUIRED)
find_path(OPENGL_HEADERS_DIR GL/gl.h REQUIRED)
# The backend's source comes with libimgui-dev's documentation, or from scripts/install-deps.sh
# where a minimal image leaves the documentation out.
find_file(IMGUI_VULKAN_BACKEND_SOURCE imgui_impl_vulkan.cpp
  PATHS /usr/share/doc/libimgui-dev/examples/backends ${CMAKE_SOURCE_DIR}/build/imgui-backends NO_DEFAULT_PATH)
if(NOT IMGUI_VULKAN_BACKEND_SOURCE)
  message(FATAL_ERROR "No imgui_impl_vulkan.cpp of libimgui-dev: run scripts/install-deps.sh")
endif()

set(BRISKLANE_VULKAN_DEFINITIONS VK_NO_PROTOTYPES IMGUI_IMPL_VULKAN_NO_PROTOTYPES)

add_library(brisklane_imgui_vulkan OBJECT ${IMGUI_VULKAN_BACKEND_SOURCE})
target_compile_definitions(brisklane_imgui_vulkan PUBLIC ${BRISKLANE_VULKAN_DEFINITIONS})
target_include_directories(brisklane_imgui_vulkan SYSTEM PUBLIC
  /usr/include/imgui/backends ${VULKAN_HEADERS_DIR})
target_link_libraries(brisklane_imgui_vulkan PRIVATE PkgConfig::imgui)

file(GLOB BRISKLANE_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
list(REMOVE_ITEM BRISKLANE_SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/shell/frame_clock.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/key_taps.cpp ${CMAKE_SOURCE_DIR}/src/shell/close_run.cpp)
add_executable(brisklane src/main.cpp ${BRISKLANE_SHELL_SOURCES})
target_include_directories(brisklane SYSTEM PRIVATE ${OPENGL_HEADERS_DIR})
target_link_libraries(brisklane PRIVATE brisklane_imgui_vulkan brisklane_ui brisklane_frame_clock
  brisklane_close_run glfw
  ${CMAKE_DL_LIBS} brisklane_warnings)

if(BRISKLANE_TESTS)
  # Closes a window the way a window manager does (WM_DELETE_WINDOW), which the window tests need
  # under a bare X server.
  find_package(X11 REQUIRED)
  add_executable(brisklane_close_window tests/tools/close_window.cpp)
  target_link_libraries(brisklane_close_window PRIVATE X11::X11 brisklane_warnings)
  set_target_properties(brisklane_close_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set_target_properties(brisklane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
