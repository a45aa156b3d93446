# Which programs need libsystemd: those that hold sleep off, and no other.
#   cmake -DREADELF=path "-DWITH=path;..." "-DWITHOUT=path;..." -P linkage_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_kind WITH WITHOUT)
  foreach(_program IN LISTS ${_kind})
    execute_process(COMMAND "${READELF}" -d "${_program}" RESULT_VARIABLE _status
                    OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 60)
    if(NOT _status EQUAL 0)
      message(SEND_ERROR "readelf -d ${_program} failed: ${_err}")
      continue()
    endif()
    string(REGEX MATCH "NEEDED[^\n]*libsystemd" _needs "${_out}")
    if(_kind STREQUAL "WITH" AND NOT _needs)
      message(SEND_ERROR "${_program} holds sleep off but does not link libsystemd")
    elseif(_kind STREQUAL "WITHOUT" AND _needs)
      message(SEND_ERROR "${_program} links libsystemd for nothing")
    endif()
  endforeach()
endforeach()
