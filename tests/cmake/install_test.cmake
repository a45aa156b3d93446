# `cmake --install --prefix DIR` into a fresh folder: everything lands inside DIR, every
# program in bin/ has its manual page, and the udev rule, the completions, the metainfo and
# the German catalogue are where a distribution looks for them.
#   cmake -DBUILD=<build folder> -DPREFIX=<folder> -DDEVICES=... -DEXCLUDED=... -DRELEASE_DATE=... [-DAPPSTREAMCLI=path] -P install_test.cmake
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
  set(_page "${PREFIX}/share/man/man1/${_program}.1.gz")
  if(NOT EXISTS "${_page}")
    message(SEND_ERROR "bin/${_program} has no manual page share/man/man1/${_program}.1.gz")
    continue()
  endif()
  # Stamped with the release's date, not the build's.
  execute_process(COMMAND gzip -dc "${_page}" OUTPUT_VARIABLE _roff TIMEOUT 30)
  string(REGEX MATCH "\n\.TH [^\n]*" _title "\n${_roff}")
  if(NOT _title MATCHES "\"${RELEASE_DATE}\"")
    message(SEND_ERROR "${_program}(1) is not dated ${RELEASE_DATE}:${_title}")
  endif()
endforeach()

# The German catalogue, which the installed programs find beside themselves.
if(NOT EXISTS "${PREFIX}/share/locale/de/LC_MESSAGES/qtc3300-fwupdate.mo")
  message(SEND_ERROR "no German catalogue at share/locale/de/LC_MESSAGES")
endif()
foreach(_program qtc3300-fwupdate-cli qtc3300-hidlist qtc3300-fwimage)
  execute_process(COMMAND env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE=de
                          "${PREFIX}/bin/${_program}" --help
                  OUTPUT_VARIABLE _help ERROR_VARIABLE _help TIMEOUT 30)
  if(NOT _help MATCHES "^Aufruf: ${_program}")
    message(SEND_ERROR "bin/${_program} --help under LANGUAGE=de is not German:\n${_help}")
  endif()
endforeach()

# Compressed pages carry no file name and no time (gzip -n), so that two builds give the
# same files: the flag byte without FNAME (08), the time field zero.
file(GLOB_RECURSE _compressed "${PREFIX}/*.gz")
foreach(_gz IN LISTS _compressed)
  file(READ "${_gz}" _header LIMIT 8 HEX)
  string(SUBSTRING "${_header}" 6 2 _flags)
  string(SUBSTRING "${_header}" 8 8 _time)
  math(EXPR _name "0x${_flags} & 8")
  if(NOT _name EQUAL 0 OR NOT _time STREQUAL "00000000")
    message(SEND_ERROR "${_gz} keeps a file name or time (gzip without -n): ${_header}")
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

# Completion: what bash offers for every program, from the installed files and programs.
set(_with_window 0)
if(EXISTS "${PREFIX}/bin/qtc3300-fwupdate")
  set(_with_window 1)
endif()
file(GLOB _programs RELATIVE "${PREFIX}/bin" "${PREFIX}/bin/*")
foreach(_program IN LISTS _programs)
  if(NOT EXISTS "${PREFIX}/share/bash-completion/completions/${_program}")
    message(SEND_ERROR "bin/${_program} has no bash completion")
  endif()
endforeach()
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/completion_test.sh" "${PREFIX}" ${_with_window}
                RESULT_VARIABLE _status OUTPUT_VARIABLE _offered ERROR_VARIABLE _offered TIMEOUT 300)
if(NOT _status EQUAL 0)
  message(SEND_ERROR "completion (${_status}):\n${_offered}")
endif()

file(GLOB _metainfo "${PREFIX}/share/metainfo/*.metainfo.xml")
if(APPSTREAMCLI AND _metainfo)
  execute_process(COMMAND "${APPSTREAMCLI}" validate --pedantic --no-net ${_metainfo}
                  RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  if(NOT _status EQUAL 0)
    message(SEND_ERROR "appstreamcli validate --pedantic:\n${_out}")
  endif()
endif()
