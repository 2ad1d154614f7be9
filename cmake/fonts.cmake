# The screen's typeface is compiled into the core library, so the installed program needs no font
# files. Inter (fonts-inter) is preferred, DejaVu Sans (fonts-dejavu-core) is the fallback; each
# comes as a regular face and a heavier one for titles. FreeType rasterises both: it reads the
# CFF outlines of the Inter files and hints small sizes better than the built-in rasteriser.
find_package(Freetype REQUIRED)

find_file(BRISKLANE_FONT_REGULAR Inter-Regular.otf PATHS /usr/share/fonts/opentype/inter NO_DEFAULT_PATH)
find_file(BRISKLANE_FONT_STRONG Inter-SemiBold.otf PATHS /usr/share/fonts/opentype/inter NO_DEFAULT_PATH)
if(NOT BRISKLANE_FONT_REGULAR OR NOT BRISKLANE_FONT_STRONG)
  unset(BRISKLANE_FONT_REGULAR CACHE)
  unset(BRISKLANE_FONT_STRONG CACHE)
  find_file(BRISKLANE_FONT_REGULAR DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH)
  find_file(BRISKLANE_FONT_STRONG DejaVuSans-Bold.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH)
endif()
if(NOT BRISKLANE_FONT_REGULAR OR NOT BRISKLANE_FONT_STRONG)
  message(FATAL_ERROR "No screen font found: install fonts-inter (or fonts-dejavu-core)")
endif()
message(STATUS "Screen fonts: ${BRISKLANE_FONT_REGULAR}, ${BRISKLANE_FONT_STRONG}")

# The files become byte arrays in a generated source, rebuilt when a font or the generator changes.
set(BRISKLANE_FONT_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_fonts.cpp)
add_custom_command(OUTPUT ${BRISKLANE_FONT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${BRISKLANE_FONT_SOURCE} -DHEADER=ui/embedded_fonts.hpp
    -DNAMESPACE=brisklane::ui
    "-DENTRIES=regular_font_file=${BRISKLANE_FONT_REGULAR}|strong_font_file=${BRISKLANE_FONT_STRONG}"
    -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${BRISKLANE_FONT_REGULAR} ${BRISKLANE_FONT_STRONG} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the screen fonts"
  VERBATIM)
target_sources(brisklane_ui PRIVATE ${BRISKLANE_FONT_SOURCE})
target_link_libraries(brisklane_ui PRIVATE Freetype::Freetype)
