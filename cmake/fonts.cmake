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

# The assembler pulls the files in with .incbin; OBJECT_DEPENDS rebuilds the object when they change.
set_source_files_properties(src/ui/embedded_fonts.cpp PROPERTIES
  COMPILE_DEFINITIONS "BRISKLANE_FONT_REGULAR_FILE=\"${BRISKLANE_FONT_REGULAR}\";BRISKLANE_FONT_STRONG_FILE=\"${BRISKLANE_FONT_STRONG}\""
  OBJECT_DEPENDS "${BRISKLANE_FONT_REGULAR};${BRISKLANE_FONT_STRONG}")
target_link_libraries(brisklane_core PUBLIC Freetype::Freetype)
