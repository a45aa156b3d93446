# What a distribution's user expects beside the programs: manual pages (scdoc sources in
# docs/man), bash completion and the optional unit; and the settings debian/rules puts into
# the packages' control files. The packages' copyright and changelog are debian/'s.

find_program(QTC_SCDOC scdoc)
set(_qtc_programs qtc3300-fwupdate-cli qtc3300-hidlist qtc3300-fwimage)
if(QTC_HAVE_QT)
  list(APPEND _qtc_programs qtc3300-fwupdate)
endif()
find_program(QTC_GZIP gzip REQUIRED)
if(QTC_SCDOC)
  set(_qtc_pages)
  foreach(_program IN LISTS _qtc_programs)
    set(_source "${PROJECT_SOURCE_DIR}/docs/man/${_program}.1.scd")
    set(_page "${CMAKE_BINARY_DIR}/man/${_program}.1.gz")
    # The same page from the same source, whenever it is built: the release's date in the
    # page, not the build's, and gzip -n keeps out the file's name and time.
    add_custom_command(
      OUTPUT "${_page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QTC_RELEASE_EPOCH}
              sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" "${QTC_SCDOC}" "${_source}"
              "${QTC_GZIP}" "${_page}"
      DEPENDS "${_source}"
      COMMENT "Manual page ${_program}(1)"
      VERBATIM)
    list(APPEND _qtc_pages "${_page}")
  endforeach()
  add_custom_target(qtc_man_pages ALL DEPENDS ${_qtc_pages})
  install(FILES ${_qtc_pages} DESTINATION share/man/man1)
else()
  message(STATUS "scdoc not found: no manual pages (Debian's scdoc)")
endif()

set(_completions qtc3300-fwupdate-cli qtc3300-hidlist qtc3300-fwimage)
if(QTC_HAVE_QT)
  list(APPEND _completions qtc3300-fwupdate)
endif()
list(TRANSFORM _completions PREPEND "${PROJECT_SOURCE_DIR}/resources/completion/")
install(FILES ${_completions} DESTINATION share/bash-completion/completions)

# Relative: under the install prefix. The package puts it where systemd looks, /lib.
set(QTC_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the install step puts the optional unit")
install(FILES "${PROJECT_SOURCE_DIR}/resources/qtc3300-fwupdate-all.service"
        DESTINATION "${QTC_SYSTEMD_UNIT_DIR}")

file(WRITE "${CMAKE_BINARY_DIR}/packaging/maintainer" "${QTC_PACKAGE_MAINTAINER}")
file(WRITE "${CMAKE_BINARY_DIR}/packaging/homepage" "${QTC_HOMEPAGE}")
