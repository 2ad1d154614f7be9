# The window program: entry point and window shell (GLFW with a Vulkan and an OpenGL renderer).
find_package(glfw3 REQUIRED)
find_package(OpenGL REQUIRED)

file(GLOB BRISKLANE_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_executable(brisklane src/main.cpp ${BRISKLANE_SHELL_SOURCES})
target_link_libraries(brisklane PRIVATE brisklane_core glfw OpenGL::GL brisklane_warnings)
