# Programs without a window must not carry the window's toolkit, not even through a library they link:
# brisklane_forbid_links(<target> <forbidden target>...) fails the configure step if <target> reaches
# any of them through its link dependencies. Call it once the target's links are set.
function(brisklane_forbid_links target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    set(links "")
    get_target_property(imported ${current} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST ARGN)
        message(FATAL_ERROR "${target} must not link ${link}, but ${current} brings it in")
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
endfunction()

# What a program without a window must not reach.
set(BRISKLANE_WINDOW_TARGETS brisklane_ui PkgConfig::imgui glfw brisklane_imgui_vulkan)

# Dependencies between the folders of src/ point one way, down this list; a folder includes only
# itself and the folders named after it here. A header from above would tie two layers together in
# both directions, so the configure step refuses it rather than a reviewer having to spot it.
set(BRISKLANE_FOLDER_RULES
  "base:"
  "platform:base"
  "options:"
  "history:base"
  "history/pg:base history"
  "engine/http:base platform"
  "engine/run:base platform engine/http"
  "engine/rpm:base platform engine/http engine/run"
  "app:base platform engine/http engine/run engine/rpm"
  "ui:base engine/http engine/run engine/rpm app"
  "shell:base app ui"
  "cli:base platform options history engine/http engine/run engine/rpm app ui"
  "server:base platform options history history/pg")
foreach(rule IN LISTS BRISKLANE_FOLDER_RULES)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(LENGTH parts count)
  set(allowed ${folder})
  if(count GREATER 1)
    list(GET parts 1 below)
    string(REPLACE " " ";" below "${below}")
    list(APPEND allowed ${below})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.hpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"(.*)/[^/]*\".*$" "\\1" included "${line}")
      if(NOT included IN_LIST allowed)
        message(FATAL_ERROR "${source} includes ${included}/, which src/${folder}/ must not use")
      endif()
    endforeach()
  endforeach()
endforeach()
