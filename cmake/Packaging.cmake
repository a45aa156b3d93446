# `cpack` in a build directory makes a .deb of what `cmake --install` puts in place; in the
# Windows build, a zip of the Windows programs (`cpack -G ZIP`).
if(QTC_WINDOWS)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_GENERATOR "DEB")
endif()
set(CPACK_PACKAGE_NAME "qtc3300-fwupdate")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "QTC3300 FWUpdate developers <fwupdate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Replaces the firmware of a USB HID touch-screen controller")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The libraries the programs link, as dpkg-shlibdeps finds them; the window also needs Qt's
# platform plugins, which the Qt libraries only recommend.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(QTC_HAVE_QT)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
include(CPack)
