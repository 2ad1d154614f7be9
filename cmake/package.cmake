# A Debian package of the installed tree: `cpack -G DEB` in the build folder, or the `package`
# target. dpkg-shlibdeps works out Depends from the programs' shared libraries.
set(BRISKLANE_PACKAGE_MAINTAINER "Brisklane developers <maintainers@brisklane.org>"
  CACHE STRING "Maintainer line of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisklane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRISKLANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install rules see the final prefix (the server's unit names the installed program).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# A build by a user with a loose umask still gives the modes Debian expects.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRISKLANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The server loads libpq itself, for a history in PostgreSQL, where dpkg-shlibdeps cannot see it;
# CPack adds what dpkg-shlibdeps finds to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5")
# The first line is the synopsis; CPack indents the rest as the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "measure latency, jitter and HTTP download and upload speed
Brisklane measures the latency, the jitter and the HTTP download and upload
throughput of a network path: a desktop window (brisklane) and a command-line
program for scripts and headless machines (brisklane-cli). Point it at an
endpoint that serves large downloads and one that accepts large uploads,
choose how long each transfer may run, and start. brisklane-server is such
an endpoint for your own network; its systemd unit is installed but not
enabled.")

if(TARGET brisklane-server)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
