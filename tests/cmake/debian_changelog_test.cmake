# The packages' version and date are the project's: debian/changelog's newest entry names
# this version (with a Debian revision) and the release date the pages are stamped with.
#   cmake -DPARSE=dpkg-parsechangelog -DCHANGELOG=... -DVERSION=... -DEPOCH=... -DDATE=... -P ...
cmake_minimum_required(VERSION 3.25)
foreach(_field Version Timestamp Date Distribution)
  execute_process(COMMAND "${PARSE}" -l "${CHANGELOG}" -S ${_field} RESULT_VARIABLE _status
                  OUTPUT_VARIABLE _${_field} ERROR_VARIABLE _err OUTPUT_STRIP_TRAILING_WHITESPACE
                  TIMEOUT 60)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "dpkg-parsechangelog -S ${_field}: ${_err}")
  endif()
endforeach()
string(REPLACE "." "\\." _version "${VERSION}")
if(NOT _Version MATCHES "^${_version}-[0-9]+$")
  message(SEND_ERROR "debian/changelog is at ${_Version}, the project at ${VERSION}")
endif()
if(NOT _Timestamp STREQUAL EPOCH OR NOT _Date STREQUAL DATE)
  message(SEND_ERROR "debian/changelog's date is ${_Date} (${_Timestamp}), the release's ${DATE} (${EPOCH})")
endif()
if(_Distribution STREQUAL "UNRELEASED")
  message(SEND_ERROR "debian/changelog's newest entry is UNRELEASED")
endif()
