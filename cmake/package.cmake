# The Debian package `nolt` (`cpack -G DEB` in the build tree; tools/run.sh
# builds and installs it). Its programs go under /opt/nolt, the layout the
# peers' path checks expect; the unit and the daemon's settings go where
# systemd and the daemon look for them.

set(NOLT_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/tools/package)

install(FILES ${NOLT_PACKAGE_DIR}/network-filter.conf DESTINATION /etc/nolt)

# The launcher: the desktop entry, its icon in the hicolor theme at the sizes
# panels and menus ask for, the AppStream record and `nolt` on PATH.
if(NOT NOLT_FUZZ)
  set(NOLT_DESKTOP_DIR ${NOLT_PACKAGE_DIR}/desktop)
  install(FILES ${NOLT_DESKTOP_DIR}/nolt.desktop DESTINATION /usr/share/applications)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${NOLT_DESKTOP_DIR}/icons/nolt-${size}.png
      DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps RENAME nolt.png)
  endforeach()
  install(FILES ${NOLT_DESKTOP_DIR}/nolt.svg DESTINATION /usr/share/icons/hicolor/scalable/apps)
  configure_file(${NOLT_DESKTOP_DIR}/org.nolt.Nolt.metainfo.xml
    ${PROJECT_BINARY_DIR}/package-desktop/org.nolt.Nolt.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package-desktop/org.nolt.Nolt.metainfo.xml DESTINATION /usr/share/metainfo)
  # A link, so the running program is still the installed file the daemon and
  # the installed-location check trust.
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
    file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/bin/nolt\" \"\$ENV{DESTDIR}/usr/bin/nolt\" SYMBOLIC)")
endif()

# prerm carries its own copy of the stop and clean-up steps that
# `tools/run.sh --stop` runs, so removal works whatever is left on disk.
file(READ ${NOLT_PACKAGE_DIR}/stop-filter.sh NOLT_STOP_FILTER_FUNCTIONS)
# Read, not configured: a change to it must configure the tree again too.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NOLT_PACKAGE_DIR}/stop-filter.sh)
configure_file(${NOLT_PACKAGE_DIR}/prerm.in ${PROJECT_BINARY_DIR}/package-scripts/prerm @ONLY)
configure_file(${NOLT_PACKAGE_DIR}/postinst ${PROJECT_BINARY_DIR}/package-scripts/postinst COPYONLY)
configure_file(${NOLT_PACKAGE_DIR}/postrm ${PROJECT_BINARY_DIR}/package-scripts/postrm COPYONLY)
configure_file(${NOLT_PACKAGE_DIR}/conffiles ${PROJECT_BINARY_DIR}/package-scripts/conffiles COPYONLY)

# Folders in the package are 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nolt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Nolt developers <nolt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watches and controls this computer's network and host activity")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop application in Simplified Chinese and English, a network-filter daemon run as a system service and an inventory helper.")
# Where the package puts the programs; the window counts itself installed there.
set(NOLT_PACKAGE_PREFIX /opt/nolt)
set(CPACK_PACKAGING_INSTALL_PREFIX ${NOLT_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon runs iptables-restore for its queue rules.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables")
# The window's Simplified Chinese needs CJK glyphs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/package-scripts/postinst
  ${PROJECT_BINARY_DIR}/package-scripts/prerm
  ${PROJECT_BINARY_DIR}/package-scripts/postrm
  ${PROJECT_BINARY_DIR}/package-scripts/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
