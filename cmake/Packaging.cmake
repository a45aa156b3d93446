# The Debian packages are built with debhelper from debian/ (scripts/build-debs.sh). In the
# Windows build, `cpack -G ZIP` makes a zip of the Windows programs.
if(QTC_WINDOWS)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_NAME "qtc3300-fwupdate")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_CONTACT "${QTC_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replaces the firmware of a USB HID touch-screen controller")
  include(CPack)
endif()
