# The Debian packages are built with debhelper from debian/ (scripts/build-debs.sh). In the
# Windows build, `cpack -G ZIP` makes a zip of the Windows programs, and the `installer`
# target an installer of them (Debian's nsis cross-builds it).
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
  set(CPACK_PACKAGE_NAME "qtc3300-fwupdate")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_CONTACT "${QTC_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replaces the firmware of a USB HID touch-screen controller")
  include(CPack)
endif()
