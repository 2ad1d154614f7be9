# Installation in the GNU directories under CMAKE_INSTALL_PREFIX (cmake --install honours DESTDIR):
# the programs, the menu entry with its icon, the AppStream data, the man pages and the documents.
# Read after every program's own file, so that each program built is installed.
include(GNUInstallDirs)

find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc builds the man pages: install scdoc")
endif()

# The release history, in Debian's changelog form; its newest entry names the project's version, so
# that the package, the metainfo and the man pages agree on it.
set(BRISKLANE_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/changelog)
set(BRISKLANE_METAINFO ${CMAKE_SOURCE_DIR}/data/${BRISKLANE_APP_ID}.metainfo.xml)
file(READ ${BRISKLANE_CHANGELOG} changelog_text)
file(STRINGS ${BRISKLANE_CHANGELOG} newest_entry LIMIT_COUNT 1)
file(STRINGS ${BRISKLANE_METAINFO} newest_release REGEX "<release " LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^brisklane \\(${PROJECT_VERSION}\\) "
    OR NOT newest_release MATCHES "version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "Version ${PROJECT_VERSION} needs an entry at the top of ${BRISKLANE_CHANGELOG} "
    "and a <release> at the top of ${BRISKLANE_METAINFO}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRISKLANE_CHANGELOG} ${BRISKLANE_METAINFO})

# Man pages are written in scdoc and compressed as Debian ships them. They carry the date of the
# newest release, not of the build, so that the same sources give the same pages.
string(REGEX MATCH "\n -- [^\n]*>  ([^\n]+)" trailer "${changelog_text}")
set(BRISKLANE_RELEASE_DATE ${CMAKE_MATCH_1})
set(BRISKLANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(program IN ITEMS brisklane brisklane-cli brisklane-server)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(source ${BRISKLANE_MAN_DIR}/${program}.1.scd)
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${program}.1.scd ${source} @ONLY)
  add_custom_command(OUTPUT ${BRISKLANE_MAN_DIR}/${program}.1 ${BRISKLANE_MAN_DIR}/${program}.1.gz
    COMMAND sh -c "SOURCE_DATE_EPOCH=$(date -d \"$3\" +%s) \"$0\" <\"$1\" >\"$2\" && gzip -9nkf \"$2\""
      ${SCDOC} ${source} ${BRISKLANE_MAN_DIR}/${program}.1 ${BRISKLANE_RELEASE_DATE}
    DEPENDS ${source}
    COMMENT "Writing the man page ${program}(1)"
    VERBATIM)
  list(APPEND man_pages ${BRISKLANE_MAN_DIR}/${program}.1.gz)
endforeach()
set(BRISKLANE_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${BRISKLANE_CHANGELOG_GZ}
  COMMAND sh -c "mkdir -p \"$(dirname \"$1\")\" && gzip -9n <\"$0\" >\"$1\"" ${BRISKLANE_CHANGELOG}
    ${BRISKLANE_CHANGELOG_GZ}
  DEPENDS ${BRISKLANE_CHANGELOG}
  VERBATIM)
add_custom_target(brisklane_docs ALL DEPENDS ${man_pages} ${BRISKLANE_CHANGELOG_GZ})

foreach(program IN ITEMS brisklane brisklane-cli brisklane-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${BRISKLANE_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian looks for the licence under this name.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

if(TARGET brisklane)
  install(FILES data/${BRISKLANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${BRISKLANE_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${BRISKLANE_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(DIRECTORY ${BRISKLANE_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()

# The server's Prometheus alert rules and a scrape example, where a prometheus.yml can name the rules
# and get the package's updates with them.
if(TARGET brisklane-server)
  install(FILES packaging/prometheus/brisklane-rules.yml packaging/prometheus/scrape-example.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/brisklane/prometheus)
endif()

# The server's unit goes where systemd looks below the prefix (/usr/lib/systemd/system for the
# package, /usr/local/lib/systemd/system from a source build). Its ExecStart names the installed
# program, so the unit is written at install time, when the final prefix is known, straight to its
# place (the build folder may not be writable by whoever installs).
set(BRISKLANE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "systemd unit folder, relative to the prefix")
set(server_unit ${CMAKE_SOURCE_DIR}/src/server/brisklane-server.service)
if(TARGET brisklane-server)
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRISKLANE_SYSTEMD_UNIT_DIR}/brisklane-server.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${server_unit}\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
endif()

# The recorder's units, for the system and for a user's own manager, hourly with a timer; written
# at install time for the same reason as the server's.
set(BRISKLANE_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING "systemd user unit folder, relative to the prefix")
if(TARGET brisklane-cli)
  foreach(kind system user)
    if(kind STREQUAL "system")
      set(unit_dir ${BRISKLANE_SYSTEMD_UNIT_DIR})
    else()
      set(unit_dir ${BRISKLANE_SYSTEMD_USER_UNIT_DIR})
    endif()
    foreach(unit brisklane-record.service brisklane-record.timer)
      install(CODE "
        set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${unit_dir}/${unit}\")
        message(STATUS \"Installing: \${unit}\")
        configure_file(\"${CMAKE_SOURCE_DIR}/src/cli/units/${kind}/${unit}\" \"\${unit}\" @ONLY)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
    endforeach()
  endforeach()
endif()
