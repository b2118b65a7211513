# packaging.cmake: install rules (executable, systemd unit, defaults file) and the Debian package.
#
#   cmake --install build                      # /usr/local/bin/quorrel, /usr/local/lib/systemd/system/
#   cpack --config build/CPackConfig.cmake     # quorrel_<version>_<arch>.deb, installing under /usr
#   cpack --preset deb (deb-arm64, deb-armhf)   # the same from the package presets
#
# The player host is compiled in: configure with -DQUORREL_PLAYER_HOST=name
# before packaging, and the package relays to http://name:30124.

include(GNUInstallDirs)

install(TARGETS quorrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the executable by its installed path, which is only known at
# install time: cmake --install --prefix and cpack (prefix /usr) choose it then.
set(quorrel_unit ${PROJECT_BINARY_DIR}/packaging/quorrel.service)
install(CODE "
  set(QUORREL_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quorrel.service.in\" \"${quorrel_unit}\" @ONLY)
")
# lib/systemd/system under the prefix: where systemd looks for units shipped
# by packages (/usr/lib/...) and by local installs (/usr/local/lib/...).
install(FILES ${quorrel_unit} DESTINATION lib/systemd/system)

# The unit reads /etc/default/quorrel whatever the prefix. A reinstall keeps
# the administrator's edited copy; in the package dpkg does that, as it is a
# conffile.
set(quorrel_defaults ${PROJECT_SOURCE_DIR}/packaging/quorrel.default)
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/default/quorrel\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}/etc/default/quorrel\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"/etc/default/quorrel\")
  else()
    list(APPEND CMAKE_ABSOLUTE_DESTINATION_FILES \"/etc/default/quorrel\")
    file(INSTALL DESTINATION \"/etc/default\" TYPE FILE RENAME quorrel FILES \"${quorrel_defaults}\")
  endif()
")

# The documentation a Debian user looks for: the licence, the changelog and
# the manual page, compressed as Debian wants them (gzip -9n: the highest
# level and no time stamp, so that a rebuild gives the same bytes).
set(quorrel_doc ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quorrel.1.in ${quorrel_doc}/quorrel.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${quorrel_doc}/changelog COPYONLY)
find_program(QUORREL_GZIP gzip REQUIRED)
foreach(file quorrel.1 changelog)
  execute_process(COMMAND ${QUORREL_GZIP} -9nc ${quorrel_doc}/${file}
                  OUTPUT_FILE ${quorrel_doc}/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${quorrel_doc}/quorrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's version has no Debian revision (the packaging lives with the
# source), so Debian calls its changelog changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${quorrel_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The DEB generator installs under /usr by default (CPACK_PACKAGING_INSTALL_PREFIX).
set(CPACK_STRIP_FILES ON)
set(QUORREL_PACKAGE_MAINTAINER "Quorrel developers <packages@quorrel.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUORREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser remote control for a video player service")
# CPack indents every line of the long description and turns empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorrel is a small web server for the local network. It serves a control
page, compiled into the executable, and relays the page's /api/ calls to the
player service at http://${QUORREL_PLAYER_HOST}:30124 (chosen when the package
is built, with -DQUORREL_PLAYER_HOST=name).

The systemd unit quorrel.service runs it as a dynamic, unprivileged user,
listening on the address and port set in /etc/default/quorrel (every address,
port 8080 by default).")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture the build is for (debian_arch.cmake), not the build machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORREL_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is computed from the executable's shared libraries (dpkg-shlibdeps),
# for the package's architecture: cpack reads the project config file, which
# tells dpkg-shlibdeps the architecture through its environment.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project.cmake)
# The same file gives cpack the archive's times: every member and file of the
# package is dated SOURCE_DATE_EPOCH (the changelog's date, reproducible.cmake),
# unless whoever runs cpack sets one.
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${QUORREL_DEB_ARCH})
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${QUORREL_SOURCE_DATE_EPOCH})
endif()
")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
# Directories 0755 whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Maintainer scripts 0755 and conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A source package holds the checkout, not the build trees beside it.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "^${PROJECT_SOURCE_DIR}/build[^/]*/" "/node_modules/")
include(CPack)
