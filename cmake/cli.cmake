# The command-line front end: the same engine and app worker as the window, without a window. Its
# options, terminal output and run form a library of their own, so that the tests can drive the run
# with stand-in measurements; main.cpp only wires them.
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)

file(GLOB BRISKLANE_CLI_SOURCES CONFIGURE_DEPENDS src/cli/*.cpp)
list(REMOVE_ITEM BRISKLANE_CLI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/main.cpp)
add_library(brisklane_cli_core STATIC ${BRISKLANE_CLI_SOURCES})
target_compile_definitions(brisklane_cli_core PRIVATE BRISKLANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(brisklane_cli_core
  PUBLIC brisklane_app brisklane_ui_text brisklane_options brisklane_history
  PRIVATE nlohmann_json::nlohmann_json brisklane_warnings)

add_executable(brisklane-cli src/cli/main.cpp)
target_link_libraries(brisklane-cli PRIVATE brisklane_cli_core brisklane_warnings)
brisklane_forbid_links(brisklane-cli ${BRISKLANE_WINDOW_TARGETS} PkgConfig::libpq)
