# `cmake --install --prefix DIR` into a fresh folder: everything lands inside DIR, every
# program in bin/ has its manual page, and the udev rule, the completions, the metainfo
# and the package's files are where a distribution looks for them.
#   cmake -DBUILD=<build folder> -DPREFIX=<folder> [-DAPPSTREAMCLI=path] -P install_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 120)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${_status}):\n${_out}")
endif()

# Every file the install step wrote, as it reports them.
string(REGEX MATCHALL "-- (Installing|Up-to-date): [^\n]*" _lines "${_out}")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^-- [A-Za-z-]+: " "" _path "${_line}")
  string(FIND "${_path}" "${PREFIX}/" _at)
  if(NOT _at EQUAL 0)
    message(SEND_ERROR "written outside the prefix: ${_path}")
  endif()
endforeach()
list(LENGTH _lines _count)
if(_count LESS 10)
  message(SEND_ERROR "only ${_count} files installed:\n${_out}")
endif()

file(GLOB _programs RELATIVE "${PREFIX}/bin" "${PREFIX}/bin/*")
foreach(_program qtc3300-fwupdate-cli qtc3300-hidlist qtc3300-fwimage)
  if(NOT _program IN_LIST _programs)
    message(SEND_ERROR "bin/${_program} is not installed")
  endif()
endforeach()
foreach(_program IN LISTS _programs)
  if(NOT EXISTS "${PREFIX}/share/man/man1/${_program}.1.gz")
    message(SEND_ERROR "bin/${_program} has no manual page share/man/man1/${_program}.1.gz")
  endif()
endforeach()

# Every line of the installed rule: comments, and exactly the lines the supported-device
# table gives; a line added by hand (a world-writable node) is as wrong as one missing.
set(_rule "${PREFIX}/lib/udev/rules.d/70-qtc3300.rules")
if(NOT EXISTS "${_rule}")
  message(SEND_ERROR "no udev rule at lib/udev/rules.d")
else()
  include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/UdevRules.cmake")
  qtc_udev_rules(_expected "${DEVICES}" "${EXCLUDED}")
  file(READ "${_rule}" _text)
  string(REGEX REPLACE "(^|\n)#[^\n]*" "\\1" _granted "${_text}")
  string(REGEX REPLACE "\n+" "\n" _granted "${_granted}")
  string(REGEX REPLACE "^\n" "" _granted "${_granted}")
  if(NOT _expected MATCHES "^SUBSYSTEM==\"hidraw\", ")
    message(SEND_ERROR "no rule lines for the table '${DEVICES}'")
  endif()
  if(NOT _granted STREQUAL _expected)
    message(SEND_ERROR "the udev rule is not the table's:\n--- expected\n${_expected}--- installed\n${_text}")
  endif()
endif()
foreach(_file share/doc/qtc3300-fwupdate/copyright share/doc/qtc3300-fwupdate/changelog.gz)
  if(NOT EXISTS "${PREFIX}/${_file}")
    message(SEND_ERROR "${_file} is not installed")
  endif()
endforeach()

# Completion: what bash offers after the program's name and "--", from the installed file
# and the installed program.
foreach(_case "qtc3300-fwupdate-cli|_qtc3300_fwupdate_cli|--emulate;--json;--result-file;--version;--help"
              "qtc3300-hidlist|_qtc3300_hidlist|--json;--sysfs;--dev;--version;--help")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _program)
  list(GET _case 1 _function)
  list(SUBLIST _case 2 -1 _expected)
  set(_script "source '${PREFIX}/share/bash-completion/completions/${_program}'
COMP_WORDS=('${PREFIX}/bin/${_program}' --); COMP_CWORD=1; ${_function}
printf '%s\\n' \"\${COMPREPLY[@]}\"")
  execute_process(COMMAND bash -c "${_script}" RESULT_VARIABLE _status OUTPUT_VARIABLE _offered
                  ERROR_VARIABLE _offered TIMEOUT 30)
  string(REPLACE "\n" ";" _offered_list "${_offered}")
  foreach(_option IN LISTS _expected)
    if(NOT _option IN_LIST _offered_list)
      message(SEND_ERROR "completion of ${_program} does not offer ${_option}:\n${_offered}")
    endif()
  endforeach()
endforeach()

file(GLOB _metainfo "${PREFIX}/share/metainfo/*.metainfo.xml")
if(APPSTREAMCLI AND _metainfo)
  execute_process(COMMAND "${APPSTREAMCLI}" validate --pedantic --no-net ${_metainfo}
                  RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  if(NOT _status EQUAL 0)
    message(SEND_ERROR "appstreamcli validate --pedantic:\n${_out}")
  endif()
endif()
