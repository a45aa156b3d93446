# `cpack` in a build directory makes a .deb of what `cmake --install` puts in place; in the
# Windows build, a zip of the Windows programs (`cpack -G ZIP`), and the `installer` target
# an installer of them (Debian's nsis cross-builds it).
if(QTC_WINDOWS)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "win64")
  set(CPACK_STRIP_FILES ON)
  find_program(QTC_MAKENSIS makensis)
  if(QTC_MAKENSIS)
    set(_setup "${PROJECT_BINARY_DIR}/qtc3300-fwupdate-${PROJECT_VERSION}-win64-setup.exe")
    set(_staged "${PROJECT_BINARY_DIR}/installer")
    # Stripped copies, as in the zip.
    add_custom_command(
      OUTPUT "${_setup}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_staged}"
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qtc3300-fwupdate>
              $<TARGET_FILE:qtc3300-fwupdate-cli> "${_staged}"
      COMMAND ${CMAKE_STRIP} "${_staged}/qtc3300-fwupdate.exe"
              "${_staged}/qtc3300-fwupdate-cli.exe"
      COMMAND ${QTC_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} "-DSOURCE=${_staged}"
              "-DOUTFILE=${_setup}" "${PROJECT_SOURCE_DIR}/packaging/windows/qtc3300-fwupdate.nsi"
      DEPENDS qtc3300-fwupdate qtc3300-fwupdate-cli
              "${PROJECT_SOURCE_DIR}/packaging/windows/qtc3300-fwupdate.nsi"
      VERBATIM)
    add_custom_target(installer DEPENDS "${_setup}")
  endif()
else()
  set(CPACK_GENERATOR "DEB")
  # Shipped stripped, as a distribution ships; the debug information stays in the build.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()
set(CPACK_PACKAGE_NAME "qtc3300-fwupdate")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QTC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replaces the firmware of a USB HID touch-screen controller")
# CPack puts the summary before it, indents it and marks the empty line between paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The update tool carries one firmware image inside itself. It finds the
attached controller, drives it into its boot loader, writes the image block
by block with an echo check of every block, waits for the controller to
come back, resets it and reports the result, all by itself.

The package holds the desktop window qtc3300-fwupdate, the same update in a
terminal (qtc3300-fwupdate-cli, for panel PCs, SSH sessions and production
lines), qtc3300-hidlist, which shows the HID interfaces as the tool sees
them, qtc3300-fwimage, which shows the built-in image, and the udev rule
that lets the user at the seat and the plugdev group open the controller.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The libraries the programs link, as dpkg-shlibdeps finds them; the window also needs Qt's
# platform plugins, which the Qt libraries only recommend.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(QTC_HAVE_QT)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
include(CPack)
