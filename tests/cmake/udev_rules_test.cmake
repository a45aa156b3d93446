# The udev rule generated for a table of settings: cmake -P udev_rules_test.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/UdevRules.cmake")

set(_failures 0)
# check(<name> <devices> <excluded> <expected lines...>)
function(check name devices excluded)
  qtc_udev_rules(_got "${devices}" "${excluded}")
  string(REPLACE ";" "\n" _expected "${ARGN}")
  if(_expected)
    string(APPEND _expected "\n")
  endif()
  if(NOT _got STREQUAL _expected)
    message(SEND_ERROR "${name}:\n--- expected\n${_expected}--- got\n${_got}")
  endif()
endfunction()

set(_node "SUBSYSTEM==\"hidraw\", KERNEL==\"hidraw*\"")
set(_tag ", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"")
check("an exact entry grants its one product ID" "F1E3:33FF" "1580"
  "${_node}, KERNELS==\"0003:F1E3:33FF.*\"${_tag}")
check("a range entry grants the 256 of its high byte" "F1E3:6200" "1580"
  "${_node}, KERNELS==\"0003:F1E3:62??.*\"${_tag}")
check("the excluded product ID inside a range is left out" "F1E3:1500" "1580"
  "${_node}, KERNELS==\"0003:F1E3:15??.*\", KERNELS!=\"0003:F1E3:1580.*\"${_tag}")
check("lower-case settings give the kernel's upper-case names" "f1e4:0a00;f1e4:0b17" "0aff"
  "${_node}, KERNELS==\"0003:F1E4:0A??.*\", KERNELS!=\"0003:F1E4:0AFF.*\"${_tag}"
  "${_node}, KERNELS==\"0003:F1E4:0B17.*\"${_tag}")
check("an exact entry that is the excluded product ID grants nothing" "F1E3:1580;F1E3:1581" "1580"
  "${_node}, KERNELS==\"0003:F1E3:1581.*\"${_tag}")
