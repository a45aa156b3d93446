# qtc_udev_rules(<out> <devices> <excluded>): the lines of the udev rule that let the seat's
# user, and the plugdev group (a technician over SSH), open the hidraw nodes discovery
# accepts, for a list of VID:PID entries and the excluded product ID (all hexadecimal,
# either case).
#
# The rule matches the HID device by its kernel name BUS:VVVV:PPPP.NNNN, which the kernel
# writes in upper case from the same IDs discovery reads. Only bus 0003 (USB, also a uhid
# device that says it is one): a Bluetooth or I2C device with the same IDs is not ours. An
# exact entry grants its one product ID, a range entry (low byte 00) its 256, and the
# excluded product ID is never granted.
function(qtc_udev_rules out devices excluded)
  string(TOUPPER "${excluded}" _excluded)
  set(_rules "")
  foreach(_entry IN LISTS devices)
    if(NOT _entry MATCHES "^([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]):([0-9A-Fa-f][0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f])$")
      message(FATAL_ERROR "Bad supported-device entry '${_entry}'")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" _vid)
    string(TOUPPER "${CMAKE_MATCH_2}" _pid_hi)
    string(TOUPPER "${CMAKE_MATCH_3}" _pid_lo)
    set(_keys "SUBSYSTEM==\"hidraw\", KERNEL==\"hidraw*\"")
    if(_pid_lo STREQUAL "00")
      string(APPEND _keys ", KERNELS==\"0003:${_vid}:${_pid_hi}??.*\"")
      string(SUBSTRING "${_excluded}" 0 2 _excluded_hi)
      if(_excluded_hi STREQUAL _pid_hi)
        # Parent keys of one rule all apply to one parent: this one is the HID device.
        string(APPEND _keys ", KERNELS!=\"0003:${_vid}:${_excluded}.*\"")
      endif()
    elseif("${_pid_hi}${_pid_lo}" STREQUAL _excluded)
      continue()
    else()
      string(APPEND _keys ", KERNELS==\"0003:${_vid}:${_pid_hi}${_pid_lo}.*\"")
    endif()
    string(APPEND _rules "${_keys}, TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n")
  endforeach()
  set(${out} "${_rules}" PARENT_SCOPE)
endfunction()
