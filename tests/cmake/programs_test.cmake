# What every installed program answers on its own: --version and --help on standard
# output with exit status 0, and the refusals a user meets first.
#   cmake -DVERSION=... -DPROGRAMS="path;path..." -DWINDOW=path -DFWIMAGE=path -P programs_test.cmake
set(_failures 0)

# run(<name> <expected status> <stdout regex> <stderr regex> <command...>); an empty regex
# means the stream must be empty.
function(run name status out_regex err_regex)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _status OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err TIMEOUT 30)
  set(_bad "")
  if(NOT _status STREQUAL "${status}")
    string(APPEND _bad " status ${_status}, expected ${status};")
  endif()
  foreach(_stream out err)
    if("${${_stream}_regex}" STREQUAL "")
      if(NOT "${_${_stream}}" STREQUAL "")
        string(APPEND _bad " std${_stream} not empty;")
      endif()
    elseif(NOT "${_${_stream}}" MATCHES "${${_stream}_regex}")
      string(APPEND _bad " std${_stream} does not match '${${_stream}_regex}';")
    endif()
  endforeach()
  if(_bad)
    message(SEND_ERROR "${name}:${_bad}\n--- stdout\n${_out}--- stderr\n${_err}")
  endif()
endfunction()

# refusals(<name> <status> <stderr's end> COMMAND <command...> CASES <"arg|...|message">...):
# each case's arguments after the command are refused with the status and "<name>: message".
function(refusals name status tail)
  cmake_parse_arguments(R "" "" "COMMAND;CASES" ${ARGN})
  foreach(_case IN LISTS R_CASES)
    string(REPLACE "|" ";" _case "${_case}")
    list(POP_BACK _case _why)
    run("${name} ${_case}" ${status} "" "^${name}: ${_why}${tail}" ${R_COMMAND} ${_case})
  endforeach()
endfunction()

string(REPLACE "." "\\." _version "${VERSION}")
foreach(_program IN LISTS PROGRAMS)
  get_filename_component(_name "${_program}" NAME)
  run("${_name} --version" 0 "^${_name} ${_version}\n$" "" "${_program}" --version)
  run("${_name} --help" 0 "^usage: ${_name}.*--version" "" "${_program}" --help)
endforeach()

# The image tool on what is not an image file: a message naming it, status 1, no abort.
# Only regular files up to what an image can hold: a device or a FIFO is refused at once,
# not read for ever or waited on.
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/a-folder")
file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/a-fifo")
execute_process(COMMAND mkfifo "${CMAKE_CURRENT_BINARY_DIR}/a-fifo")
string(REPEAT "0123456789" 110000 _big)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/too-big" "${_big}")
foreach(_case
    "a-folder|is a folder, not an image file"
    "no-such-file|No such file or directory"
    "/proc/self/mem|read error"
    "/dev/zero|is not a regular file"
    "a-fifo|is not a regular file"
    "too-big|is 1100000 bytes, more than an image holds \\(1048576\\)")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _file)
  list(GET _case 1 _why)
  foreach(_command info verify)
    run("qtc3300-fwimage ${_command} ${_file}" 1 ""
        "^qtc3300-fwimage: cannot read ${_file}: ${_why}\n$" "${FWIMAGE}" ${_command} "${_file}")
  endforeach()
endforeach()

# Bad invocations: a usage error names the bad part, then the usage follows.
foreach(_program IN LISTS PROGRAMS)
  get_filename_component(_name "${_program}" NAME)
  set("_path_${_name}" "${_program}")
endforeach()
string(ASCII 27 _esc)
set(_hidlist "${_path_qtc3300-hidlist}")
set(_usage "\nusage: qtc3300-hidlist")
run("hidlist unknown option" 2 "" "^qtc3300-hidlist: unknown option '--foo'${_usage}"
    "${_hidlist}" --foo)
run("hidlist stray argument" 2 "" "^qtc3300-hidlist: unexpected argument 'x'${_usage}"
    "${_hidlist}" --json x)
run("hidlist --sysfs without a folder" 2 "" "^qtc3300-hidlist: option '--sysfs' needs a folder"
    "${_hidlist}" --sysfs)
run("hidlist --dev empty" 2 "" "^qtc3300-hidlist: option '--dev' needs a folder" "${_hidlist}"
    --dev "")
run("hidlist --sysfs twice" 2 "" "^qtc3300-hidlist: option '--sysfs' is given twice"
    "${_hidlist}" --sysfs / --sysfs /)
run("hidlist escapes" 2 "" "^qtc3300-hidlist: unknown option '--\\\\x1B\\[2J'"
    "${_hidlist}" "--${_esc}[2J")
run("hidlist --sysfs missing" 1 "" "^qtc3300-hidlist: --sysfs /nonexistent: no such folder\n$"
    "${_hidlist}" --sysfs /nonexistent)
run("hidlist --dev a file" 1 "" "^qtc3300-hidlist: --dev /etc/passwd: not a folder\n$"
    "${_hidlist}" --sysfs "${CMAKE_CURRENT_BINARY_DIR}/a-folder" --dev /etc/passwd)
run("hidlist an empty root" 0 "no HID interfaces" "" "${_hidlist}" --sysfs
    "${CMAKE_CURRENT_BINARY_DIR}/a-folder")
set(_sim "${_path_qtc3300-sim}")
set(_usage "\nusage: qtc3300-sim")
refusals(qtc3300-sim 2 "" COMMAND "${_sim}" CASES
    "--scenario|option '--scenario' needs a value"
    "--scenario=|--scenario=|--scenario is given twice"
    "--scenario|x|--replay|f|--scenario goes without --replay"
    "--controller|sim-1|--controller goes with --replay"
    "--udc|x|--udc goes with --usb"
    "--usb|--uhid|/dev/uhid|--uhid goes without --usb"
    "--usb|--place|p|--place goes without --usb"
    "--usb=1|option '--usb' takes no value"
    "--time-scale|0|--time-scale '0': expected a whole number"
    "--bogus|unknown option '--bogus'"
    "stray|unexpected argument 'stray'"
    "--diff|a|--diff compares two recordings"
    "--scenario|x|--diff|a|b|--diff goes alone")
# (A bracket splits no list: this case stands alone.)
run("qtc3300-sim escapes" 2 "" "^qtc3300-sim: bad scenario: .*'frob\\\\x1b\\[2J'" "${_sim}"
    --scenario "frob${_esc}[2J")
run("qtc3300-sim escapes an option" 2 "" "^qtc3300-sim: unknown option '--\\\\x1b\\[2J'"
    "${_sim}" "--${_esc}[2J")
# A file that is not the uhid device takes the device's creation and never answers.
run("qtc3300-sim --uhid /dev/null" 1 ""
    "^qtc3300-sim: cannot open /dev/null: not the uhid device" "${_sim}" --uhid /dev/null)

set(_simdemo "${_path_qtc3300-simdemo}")
refusals(qtc3300-simdemo 2 "" COMMAND "${_simdemo}" CASES
    "--scenario|option '--scenario' needs a value"
    "--scenario|a|--scenario|x|--scenario is given twice"
    "-x|unknown option '-x'"
    "x|unexpected argument 'x'"
    "--scenario|frob|bad scenario: bad scenario item 'frob'")
# The demo's numbers strictly, in a range: -1 or a huge number would keep its boxes open.
set(_demo "${_path_qtc3300-fwupdate-demo}")
if(_demo)
  find_program(_env env REQUIRED)
  run("qtc3300-fwupdate-demo --help lists its options" 0
      "--scenario TEXT.*--close-boxes MS.*--progress" "" "${_demo}" --help)
  refusals(qtc3300-fwupdate-demo 2 "" COMMAND ${_env} -u DISPLAY -u WAYLAND_DISPLAY
           QT_QPA_PLATFORM=offscreen "${_demo}" CASES
      "--close-boxes|-1|--close-boxes '-1': expected a whole number from 0 to 600000"
      "--close-boxes|600001|--close-boxes '600001'"
      "--close-boxes|99999999999999999999|--close-boxes '99999999999999999999'"
      "--close-boxes|abc|--close-boxes 'abc'"
      "--close-boxes|10ms|--close-boxes '10ms'"
      "--close-boxes|option '--close-boxes' needs a value"
      "--close-boxes|1|--close-boxes|2|--close-boxes is given twice"
      "--scenario|a|--scenario|b|--scenario is given twice"
      "--progress=1|unknown option '--progress=1'"
      "--frob|unknown option '--frob'"
      "--scenario|frob|bad scenario: bad scenario item 'frob'")
endif()

set(_usage "\nusage: qtc3300-fwimage")
run("fwimage without a command" 2 "" "^qtc3300-fwimage: no command${_usage}" "${FWIMAGE}")
run("fwimage unknown command" 2 "" "^qtc3300-fwimage: unknown command 'frob'${_usage}"
    "${FWIMAGE}" frob)
run("fwimage unknown option" 2 "" "^qtc3300-fwimage: unknown option '--frob'${_usage}"
    "${FWIMAGE}" --frob)
run("fwimage two files" 2 "" "^qtc3300-fwimage: unexpected argument 'b'${_usage}" "${FWIMAGE}"
    info a b)

# The window without a display: where to go instead, status 1, before Qt is started; and
# with a display that is set but cannot be reached, the same after Qt's own reason.
if(WINDOW)
  # env(1), not cmake -E env: that one turns an abort into status 1.
  find_program(_env env REQUIRED)
  set(_hint "qtc3300-fwupdate: no display to open the window on .*qtc3300-fwupdate-cli")
  run("window without a display" 1 "" "^${_hint}"
      ${_env} -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${WINDOW}")
  run("window on xcb without DISPLAY" 1 "" "^${_hint}"
      ${_env} -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "${WINDOW}")
  # The one option that changes something needs its folder, before any display is looked for.
  run("window --record-folder without a folder" 5 ""
      "^qtc3300-fwupdate: --record-folder needs a folder\n$" "${WINDOW}" --record-folder)
  run("window --record-folder=" 5 "" "^qtc3300-fwupdate: --record-folder: the path is empty\n$"
      "${WINDOW}" --record-folder=)
  # Any other argument is refused with the usage before a display is looked for: a typo must
  # not start an update. Qt's own options go to Qt.
  set(_no_display ${_env} -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${WINDOW}")
  refusals(qtc3300-fwupdate 5 "\nusage: qtc3300-fwupdate\n" COMMAND ${_no_display} CASES
      "--foo|unknown option '--foo'"
      "--verison|unknown option '--verison'"
      "-x|unknown option '-x'"
      "stray|unexpected argument 'stray'"
      "--record-folder|a|--record-folder=b|--record-folder is given twice"
      "-reverse=1|unknown option '-reverse=1'"
      "-reverse|--json|unknown option '--json'"
      "--trace|--trace|--trace is given twice"
      "--trace=|--trace: no area named"
      "--trace=usb|--trace: unknown area 'usb' \\(transport, page, platform, all\\)")
  run("window escapes" 5 "" "^qtc3300-fwupdate: unexpected argument '\\\\x1b\\[2J'"
      ${_no_display} "${_esc}[2J")
  run("window takes Qt's options" 1 "" "^${_hint}" ${_no_display} -reverse -style Fusion
      --stylesheet=x.qss -qwindowtitle T)
  run("window takes Qt's -platform as QT_QPA_PLATFORM" 1 "" "QT_QPA_PLATFORM is \"xcb\""
      ${_no_display} -platform xcb)
  run("window takes Qt's -platform=NAME as QT_QPA_PLATFORM" 1 "" "QT_QPA_PLATFORM is \"xcb\""
      ${_no_display} -platform=xcb)
  run("window on a display nobody serves" 1 "" "${_hint}"
      ${_env} -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=/nonexistent/qtc-no-display:0
      "${WINDOW}")
endif()
