# The speed-test peer: Boost.Beast over Asio, OpenSSL, libqrencode and the standard library, nothing of the
# window or of libcurl.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(CLI11 REQUIRED)
# https through Asio's TLS stream.
find_package(OpenSSL REQUIRED)
# Draws the page's address as a QR code at start, for a phone's camera.
pkg_check_modules(qrencode REQUIRED IMPORTED_TARGET libqrencode)

file(GLOB BRISKLANE_SERVER_SOURCES CONFIGURE_DEPENDS src/server/*.cpp)
list(REMOVE_ITEM BRISKLANE_SERVER_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/server/main.cpp)
add_library(brisklane_server_core STATIC ${BRISKLANE_SERVER_SOURCES})
target_include_directories(brisklane_server_core PUBLIC src)
# --version, which the options read.
target_compile_definitions(brisklane_server_core PRIVATE BRISKLANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(brisklane_server_core
  PUBLIC brisklane_platform brisklane_history brisklane_history_pg brisklane_options Boost::headers Threads::Threads OpenSSL::SSL
  PRIVATE brisklane_warnings PkgConfig::qrencode)

add_executable(brisklane-server src/server/main.cpp)
target_link_libraries(brisklane-server PRIVATE brisklane_server_core brisklane_options brisklane_warnings)

# g++ 12 reports "potential null pointer dereference" inside Asio's own inlined scheduler and strand
# code, where the pointers cannot be null, and, under ThreadSanitizer, that it cannot see the fences
# Asio places around handlers (its locks order the same memory); both warnings stay on elsewhere.
# The warnings target reads this property, so that the sources keep no options of their own and
# can share a unity build's translation units.
set_target_properties(brisklane_server_core brisklane-server PROPERTIES BRISKLANE_INLINES_ASIO ON)
brisklane_forbid_links(brisklane-server ${BRISKLANE_WINDOW_TARGETS} CURL::libcurl)

# The pages a browser gets (the speed test at /, and whatever else web/ holds) are compiled into the
# server, so that they work with no files installed beside them and no internet: every file of web/
# and the icon are byte arrays in a generated source, rebuilt when one of them changes, and the
# server finds each by its file name.
file(GLOB BRISKLANE_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
list(SORT BRISKLANE_PAGE_FILES)
set(BRISKLANE_PAGE_ENTRIES "icon=${CMAKE_SOURCE_DIR}/data/org.brisklane.Brisklane.svg")
set(page_index 0)
foreach(page_file IN LISTS BRISKLANE_PAGE_FILES)
  string(APPEND BRISKLANE_PAGE_ENTRIES "|web_file_${page_index}=${page_file}")
  math(EXPR page_index "${page_index} + 1")
endforeach()
set(BRISKLANE_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(OUTPUT ${BRISKLANE_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${BRISKLANE_PAGE_SOURCE} -DHEADER=server/embedded_page.hpp
    -DNAMESPACE=brisklane::server "-DENTRIES=${BRISKLANE_PAGE_ENTRIES}" -DTABLE=embedded_files
    -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${BRISKLANE_PAGE_FILES} ${CMAKE_SOURCE_DIR}/data/org.brisklane.Brisklane.svg
    ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the browser pages"
  VERBATIM)
target_sources(brisklane_server_core PRIVATE ${BRISKLANE_PAGE_SOURCE})
