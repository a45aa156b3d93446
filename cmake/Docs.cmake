# What a distribution's user expects beside the programs: manual pages (scdoc sources in
# docs/man), bash completion, and the package's copyright and changelog files. The package
# is built here, not from a Debian source package: a native one, so its changelog is
# changelog.gz.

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
    # gzip -n: the same page from the same source, whenever it is built.
    add_custom_command(
      OUTPUT "${_page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" "${QTC_SCDOC}" "${_source}"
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

install(FILES "${PROJECT_SOURCE_DIR}/resources/completion/qtc3300-fwupdate-cli"
              "${PROJECT_SOURCE_DIR}/resources/completion/qtc3300-hidlist"
        DESTINATION share/bash-completion/completions)

set(_qtc_doc "${CMAKE_BINARY_DIR}/packaging")
configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in" "${_qtc_doc}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${_qtc_doc}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${_qtc_doc}/changelog.gz"
  COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\"" "${QTC_GZIP}" "${_qtc_doc}/changelog"
          "${_qtc_doc}/changelog.gz"
  DEPENDS "${_qtc_doc}/changelog"
  VERBATIM)
add_custom_target(qtc_package_docs ALL DEPENDS "${_qtc_doc}/changelog.gz")
install(FILES "${_qtc_doc}/copyright" "${_qtc_doc}/changelog.gz"
        DESTINATION share/doc/qtc3300-fwupdate)
