# The command-line front end: the same engine and run_test as the window, without a window.
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)

add_executable(brisklane-cli src/cli/main.cpp src/cli/run_report.cpp)
target_compile_definitions(brisklane-cli PRIVATE BRISKLANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(brisklane-cli PRIVATE brisklane_app brisklane_ui_text brisklane_options
  nlohmann_json::nlohmann_json brisklane_warnings)
brisklane_forbid_links(brisklane-cli ${BRISKLANE_WINDOW_TARGETS})
