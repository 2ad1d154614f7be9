# The application icon: one SVG drawn for Brisklane, rendered at build time to the PNG sizes of the
# hicolor theme. The window program carries some of the sizes inside it for its window icon.
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert renders the icon: install librsvg2-bin")
endif()

set(BRISKLANE_APP_ID org.brisklane.Brisklane)
set(BRISKLANE_ICON_SVG ${CMAKE_SOURCE_DIR}/data/${BRISKLANE_APP_ID}.svg)
set(BRISKLANE_ICON_SIZES 16 24 32 48 64 128 256)
set(BRISKLANE_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)

set(icon_files)
foreach(size IN LISTS BRISKLANE_ICON_SIZES)
  set(folder ${BRISKLANE_ICON_DIR}/${size}x${size}/apps)
  set(BRISKLANE_ICON_${size} ${folder}/${BRISKLANE_APP_ID}.png)
  add_custom_command(OUTPUT ${BRISKLANE_ICON_${size}}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${BRISKLANE_ICON_${size}}
      ${BRISKLANE_ICON_SVG}
    DEPENDS ${BRISKLANE_ICON_SVG}
    COMMENT "Rendering the ${size} x ${size} icon"
    VERBATIM)
  list(APPEND icon_files ${BRISKLANE_ICON_${size}})
endforeach()
add_custom_target(brisklane_icons ALL DEPENDS ${icon_files})

if(TARGET brisklane)
  pkg_check_modules(stb REQUIRED IMPORTED_TARGET stb)
  # The sizes of src/shell/icon_files.hpp become byte arrays in a generated source.
  set(entries)
  set(pngs)
  foreach(size IN ITEMS 16 32 48 64 128)
    list(APPEND entries "icon_${size}_png=${BRISKLANE_ICON_${size}}")
    list(APPEND pngs ${BRISKLANE_ICON_${size}})
  endforeach()
  list(JOIN entries "|" entries)
  set(icon_source ${CMAKE_BINARY_DIR}/generated/icon_files.cpp)
  add_custom_command(OUTPUT ${icon_source}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${icon_source} -DHEADER=shell/icon_files.hpp
      -DNAMESPACE=brisklane::shell "-DENTRIES=${entries}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${pngs} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding the window icon"
    VERBATIM)
  target_sources(brisklane PRIVATE ${icon_source})
  target_link_libraries(brisklane PRIVATE PkgConfig::stb)
endif()
