# The catalogues of the project's own texts (po/LANG.po), compiled with msgfmt into the
# build tree's share/locale, where the programs of the build find them, and installed to
# share/locale beside the programs. --check stops the build on a translation whose format
# or line ends differ from its English text.
find_program(QTC_MSGFMT msgfmt REQUIRED)
file(STRINGS "${PROJECT_SOURCE_DIR}/po/LINGUAS" _qtc_languages REGEX "^[^#]")
set(_qtc_catalogues)
foreach(_language IN LISTS _qtc_languages)
  set(_po "${PROJECT_SOURCE_DIR}/po/${_language}.po")
  set(_folder "${CMAKE_BINARY_DIR}/share/locale/${_language}/LC_MESSAGES")
  set(_mo "${_folder}/qtc3300-fwupdate.mo")
  add_custom_command(
    OUTPUT "${_mo}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_folder}"
    COMMAND "${QTC_MSGFMT}" --check -o "${_mo}" "${_po}"
    DEPENDS "${_po}"
    COMMENT "Catalogue ${_language}"
    VERBATIM)
  list(APPEND _qtc_catalogues "${_mo}")
  install(FILES "${_mo}" DESTINATION "share/locale/${_language}/LC_MESSAGES")
endforeach()
add_custom_target(qtc_catalogues ALL DEPENDS ${_qtc_catalogues})
